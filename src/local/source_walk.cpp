#include "local/ignore_rules.hpp"
#include "local/source_walk.hpp"
#include "local/local_file.hpp"
#include "pelter/utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <system_error>
#include <unordered_map>
#include <vector>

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
std::string collision_error(const std::vector<UploadItem>& items, const std::vector<std::size_t>& group,
                            std::size_t self) {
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
// One that is there but cannot be read, or is no small regular file, is an
// error: the files it names would otherwise go onto the server.
std::expected<std::optional<std::string>, Error> read_ignore_file(const fs::path& root) {
    const fs::path path = root / IGNORE_FILE_NAME;
    auto text = read_small_file(path);
    if (text) return std::optional(std::move(*text));
    // A root that is missing or no folder fails the walk itself, under its own name.
    if (text.error().os_error == ENOENT || text.error().os_error == ENOTDIR) return std::nullopt;
    return std::unexpected(in_step(std::move(text.error()), "walk: " + to_utf8_lossy(path.native())));
}

bool is_gone(const std::error_code& error) { return error.value() == ENOENT; }

// One pass over a source folder: what each entry is, kept or told of.
class Walk {
public:
    Walk(const fs::path& root, const IgnoreRules* rules, const WalkHooks& hooks)
        : root_(root), rules_(rules), hooks_(hooks) {}

    // Depth first, each folder's entries in the order the system lists them.
    std::expected<SourceTree, Error> run() {
        std::error_code error;
        // The root itself may be a link to a folder: opening it follows the link.
        // Links met below it are never followed.
        folders_.emplace_back(root_, error);
        if (error) return std::unexpected(walk_error(root_, error));
        if (auto walked = walk_entered(); !walked) return std::unexpected(std::move(walked.error()));
        return std::move(tree_);
    }

    // Only `paths` (relative to the root, none below another): each file
    // examined, each folder walked, what is gone left out, and what lies in
    // an excluded folder or behind a link excluded or skipped as the whole
    // walk would have.
    std::expected<SourceTree, Error> run_over(const std::vector<fs::path>& paths) {
        for (const fs::path& local : paths) {
            if (local.empty()) return run();
            if (!reachable(local)) continue;
            std::error_code error;
            const fs::directory_entry entry(root_ / local, error);
            if (is_gone(error)) continue;
            if (error) return std::unexpected(walk_error(root_ / local, error));
            if (auto met = meet(entry); !met) return std::unexpected(std::move(met.error()));
            if (auto walked = walk_entered(); !walked) return std::unexpected(std::move(walked.error()));
        }
        return std::move(tree_);
    }

private:
    // Whether the whole walk would come to `local`: every folder above it a
    // folder, no link, and not excluded (one excluded is never entered).
    bool reachable(const fs::path& local) const {
        fs::path above;
        for (auto part = local.begin(); std::next(part) != local.end(); ++part) {
            above /= *part;
            std::error_code error;
            if (!fs::is_directory(fs::symlink_status(root_ / above, error)) || error) return false;
            if (rules_ && excluded_by_rules(*rules_, above.native(), true)) return false;
        }
        return true;
    }

    std::expected<void, Error> walk_entered() {
        std::error_code error;
        while (!folders_.empty()) {
            fs::directory_iterator& it = folders_.back();
            if (it == fs::directory_iterator()) {
                folders_.pop_back();
                continue;
            }
            const fs::directory_entry entry = *it;
            it.increment(error);
            if (error) return std::unexpected(walk_error(entry.path(), error));
            if (auto met = meet(entry); !met) return std::unexpected(std::move(met.error()));
        }
        return {};
    }

    std::expected<void, Error> meet(const fs::directory_entry& entry) {
        std::error_code error;
        const auto relative = relative_to(entry.path(), root_);
        if (!relative) return std::unexpected(make_error(ErrorKind::LocalFile, "prefix not found"));
        const fs::file_status status = entry.symlink_status(error);
        if (is_gone(error)) return skip(*relative, false, SkipReason::Vanished);
        if (error) return std::unexpected(walk_error(entry.path(), error));
        const bool is_folder = fs::is_directory(status);
        // Matched as the bytes on disk: the rules are the folder's own. What
        // they leave out is not told of again, whatever it is.
        if (rules_ && excluded_by_rules(*rules_, relative->native(), is_folder)) {
            tree_.excluded.push_back(upload_name(*relative) + (is_folder ? "/" : ""));
            ++(is_folder ? tree_.excluded_folders : tree_.excluded_files);
            return {};
        }
        if (is_folder) return enter(entry.path(), *relative);
        if (fs::is_symlink(status)) return skip(*relative, false, SkipReason::SymbolicLink);
        if (!fs::is_regular_file(status)) return skip(*relative, false, SkipReason::NotRegular);
        return add_file(entry, *relative);
    }

    std::expected<void, Error> enter(const fs::path& path, const fs::path& relative) {
        if (hooks_.before_opening) hooks_.before_opening(path);
        std::error_code error;
        fs::directory_iterator inside(path, error);
        if (is_gone(error)) return skip(relative, true, SkipReason::Vanished);
        if (error) return std::unexpected(walk_error(path, error));
        folders_.push_back(std::move(inside));
        return {};
    }

    // One stat per file, for the progress in bytes; a file that cannot be
    // examined otherwise fails on its own when it is read.
    std::expected<void, Error> add_file(const fs::directory_entry& entry, const fs::path& relative) {
        if (hooks_.before_opening) hooks_.before_opening(entry.path());
        std::error_code error;
        const std::uintmax_t size = fs::file_size(entry.path(), error);
        if (is_gone(error)) return skip(relative, false, SkipReason::Vanished);
        tree_.items.push_back({upload_name(relative), entry.path(), relative, error ? 0 : size});
        return {};
    }

    std::expected<void, Error> skip(const fs::path& relative, bool is_folder, SkipReason reason) {
        tree_.skipped.push_back({upload_name(relative) + (is_folder ? "/" : ""), reason});
        return {};
    }

    const fs::path root_;
    const IgnoreRules* rules_;
    const WalkHooks& hooks_;
    std::vector<fs::directory_iterator> folders_;
    SourceTree tree_;
};

// Regular files below `root`; with `rules`, what they exclude is counted
// instead, and an excluded folder is not entered.
std::expected<SourceTree, Error> walk_with_rules(const fs::path& root, const IgnoreRules* rules,
                                                 const WalkHooks& hooks = {}) {
    return Walk(root, rules, hooks).run();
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

namespace {

struct WalkRules {
    IgnoreRules rules;
    ExcludeSources sources;
};

// The rules a walk applies: the built-in list unless switched off, the
// folder's ignore file, then the options' patterns.
std::expected<WalkRules, Error> walk_rules(const fs::path& root, const ExcludeOptions& options) {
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
    return WalkRules{std::move(rules), sources};
}

// The paths in order, without any that lies below another (its folder's walk covers it).
std::vector<fs::path> outermost(std::vector<fs::path> paths) {
    std::ranges::sort(paths);
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    std::vector<fs::path> kept;
    for (fs::path& path : paths) {
        const bool below = !kept.empty() &&
                           std::mismatch(kept.back().begin(), kept.back().end(), path.begin(), path.end()).first ==
                               kept.back().end();
        if (!below) kept.push_back(std::move(path));
    }
    return kept;
}

}  // namespace

std::expected<SourceTree, Error> walk_source_tree(const std::string& source_dir, const ExcludeOptions& options,
                                                  const WalkHooks& hooks) {
    const fs::path root(source_dir);
    auto rules = walk_rules(root, options);
    if (!rules) return std::unexpected(std::move(rules.error()));
    auto tree = walk_with_rules(root, &rules->rules, hooks);
    if (tree) {
        tree->sources = rules->sources;
        tree->rules = std::move(rules->rules);
    }
    return tree;
}

std::expected<SourceTree, Error> walk_source_paths(const std::string& source_dir, const ExcludeOptions& options,
                                                   std::vector<fs::path> paths, const WalkHooks& hooks) {
    const fs::path root(source_dir);
    auto rules = walk_rules(root, options);
    if (!rules) return std::unexpected(std::move(rules.error()));
    std::error_code error;
    // The root's own fault fails the walk as the whole walk would.
    if (!fs::is_directory(root, error)) {
        if (!error) error = std::make_error_code(std::errc::not_a_directory);
        return std::unexpected(walk_error(root, error));
    }
    auto tree = Walk(root, &rules->rules, hooks).run_over(outermost(std::move(paths)));
    if (tree) {
        tree->sources = rules->sources;
        tree->rules = std::move(rules->rules);
    }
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
