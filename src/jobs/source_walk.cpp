#include "ignore_rules.hpp"
#include "jobs.hpp"
#include "pelter/utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <iterator>
#include <system_error>
#include <unistd.h>
#include <unordered_map>

namespace pelter {
namespace {

namespace fs = std::filesystem;

Error walk_error(const fs::path& where, const std::error_code& error) {
    return system_error(ErrorKind::LocalFile, error.value(), "walk: " + to_utf8_lossy(where.native()));
}

// `path` without the leading components of `root`, or absent when `root` is not its prefix.
std::optional<fs::path> relative_to(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r) {
        if (r->empty()) continue;  // the empty last component of "dir/"
        if (p == path.end() || *p != *r) return std::nullopt;
        ++p;
    }
    fs::path rest;
    for (; p != path.end(); ++p) rest /= *p;
    return rest;
}

std::string upload_name(const fs::path& relative) { return upload_name_of(relative); }

// The length of the UTF-8 sequence that the byte `lead` starts (1 for a stray byte).
std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

// A local path as UTF-8 that tells apart what the upload name has merged:
// every byte that is not part of valid UTF-8, and every control character,
// is shown as \xNN.
std::string shown_path(const fs::path& path) {
    const std::string_view bytes = path.native();
    std::string shown;
    for (std::size_t pos = 0; pos < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[pos]);
        const std::string_view sequence = bytes.substr(pos, sequence_length(lead));
        if (lead >= 0x20 && lead != 0x7F && is_valid_utf8(sequence)) {
            shown += sequence;
            pos += sequence.size();
        } else {
            constexpr char hex[] = "0123456789abcdef";
            shown += {'\\', 'x', hex[lead >> 4], hex[lead & 0xF]};
            ++pos;
        }
    }
    return shown;
}

// Naming every other file of a large group would make each error as long as the group.
constexpr std::size_t MAX_NAMED_COLLISIONS = 4;

// The files of a group share their upload name, which is all that the line
// of a failed file shows: a file whose local name reads otherwise says so.
std::string collision_error(const std::vector<UploadItem>& items,
                            const std::vector<std::size_t>& group, std::size_t self) {
    std::string error = "name collides with ";
    std::size_t named = 0;
    for (const std::size_t other : group) {
        if (other == self) continue;
        if (named == MAX_NAMED_COLLISIONS) {
            error += " and " + std::to_string(group.size() - 1 - named) + " more";
            break;
        }
        if (named++ > 0) error += ", ";
        error += shown_path(items[other].local);
    }
    if (const std::string own = shown_path(items[self].local); own != shown_path(items[self].name))
        error += " (this file: " + own + ")";
    return error;
}

// The text of the ignore file at the top of `root`, absent when it has none.
// One that is there but cannot be read is an error: the files it names would
// otherwise go onto the server.
std::expected<std::optional<std::string>, Error> read_ignore_file(const fs::path& root) {
    const fs::path path = root / IGNORE_FILE_NAME;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A root that is missing or no folder fails the walk itself, under its own name.
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        return std::unexpected(walk_error(path, std::error_code(errno, std::system_category())));
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const std::error_code error(errno, std::system_category());
            ::close(fd);
            return std::unexpected(walk_error(path, error));
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

// Regular files below `root`; with `rules`, what they exclude is counted
// instead, and an excluded folder is not entered.
std::expected<SourceTree, Error> walk_with_rules(const fs::path& root, const IgnoreRules* rules) {
    std::error_code error;
    // The root itself may be a link to a directory: opening it follows the link.
    // Links met below it are neither followed (default options) nor listed.
    fs::recursive_directory_iterator it(root, error);
    if (error) return std::unexpected(walk_error(root, error));

    SourceTree tree;
    for (const fs::recursive_directory_iterator end; it != end;) {
        const fs::directory_entry& entry = *it;
        const fs::file_status status = entry.symlink_status(error);
        if (error) return std::unexpected(walk_error(entry.path(), error));
        const bool is_folder = fs::is_directory(status);
        if (is_folder || fs::is_regular_file(status)) {
            const auto relative = relative_to(entry.path(), root);
            if (!relative) return std::unexpected(make_error(ErrorKind::LocalFile, "prefix not found"));
            // Matched as the bytes on disk: the rules are the folder's own.
            if (rules && excluded_by_rules(*rules, relative->native(), is_folder)) {
                tree.excluded.push_back(upload_name(*relative) + (is_folder ? "/" : ""));
                ++(is_folder ? tree.excluded_folders : tree.excluded_files);
                if (is_folder) it.disable_recursion_pending();
            } else if (!is_folder) {
                // One stat per file, for the progress in bytes; a file that cannot
                // be examined fails on its own when it is read.
                std::error_code size_error;
                const std::uintmax_t size = entry.file_size(size_error);
                tree.items.push_back({upload_name(*relative), entry.path(), *relative, size_error ? 0 : size});
            }
        }
        const fs::path current = entry.path();
        it.increment(error);
        if (error) return std::unexpected(walk_error(current, error));
    }
    return tree;
}

}  // namespace

std::string upload_name_of(const fs::path& relative) {
    std::string name = to_utf8_lossy(relative.native());
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

std::expected<std::vector<UploadItem>, Error> walk_source_dir(const std::string& source_dir) {
    auto tree = walk_with_rules(fs::path(source_dir), nullptr);
    if (!tree) return std::unexpected(std::move(tree.error()));
    return std::move(tree->items);
}

std::expected<SourceTree, Error> walk_source_tree(const std::string& source_dir,
                                                        const ExcludeOptions& options) {
    const fs::path root(source_dir);
    IgnoreRules rules;
    ExcludeSources sources;
    if (options.default_excludes) {
        rules = default_ignore_rules();
        sources.built_in = true;
    }
    auto file_text = read_ignore_file(root);
    if (!file_text) return std::unexpected(std::move(file_text.error()));
    if (*file_text) {
        std::ranges::move(parse_ignore_text(**file_text), std::back_inserter(rules));
        sources.ignore_file = true;
    }
    for (const std::string& pattern : options.patterns) {
        if (auto rule = parse_ignore_pattern(pattern)) rules.push_back(std::move(*rule));
        sources.patterns = true;
    }
    auto tree = walk_with_rules(root, &rules);
    if (tree) tree->sources = sources;
    return tree;
}

std::vector<std::string> find_name_collisions(const std::vector<UploadItem>& items) {
    // Names are compared exactly, case included: the server's names are case-sensitive.
    std::unordered_map<std::string_view, std::vector<std::size_t>> by_name;
    for (std::size_t i = 0; i < items.size(); ++i) by_name[items[i].name].push_back(i);
    std::vector<std::string> errors(items.size());
    for (const auto& [name, group] : by_name) {
        if (group.size() < 2) continue;
        for (const std::size_t i : group) errors[i] = collision_error(items, group, i);
    }
    return errors;
}

}  // namespace pelter
