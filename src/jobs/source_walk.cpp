#include "jobs.hpp"
#include "os_error.hpp"
#include "pelter/utf8.hpp"

#include <algorithm>
#include <system_error>

namespace pelter {
namespace {

namespace fs = std::filesystem;

std::string walk_error(const fs::path& where, const std::error_code& error) {
    return "walk: " + to_utf8_lossy(where.native()) + ": " + os_error_text(error.value());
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

std::string upload_name(const fs::path& relative) {
    std::string name = to_utf8_lossy(relative.native());
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

}  // namespace

std::expected<std::vector<UploadItem>, std::string> walk_source_dir(const std::string& source_dir) {
    const fs::path root(source_dir);
    std::error_code error;
    // The root itself may be a link to a directory: opening it follows the link.
    // Links met below it are neither followed (default options) nor listed.
    fs::recursive_directory_iterator it(root, error);
    if (error) return std::unexpected(walk_error(root, error));

    std::vector<UploadItem> items;
    for (const fs::recursive_directory_iterator end; it != end;) {
        const fs::directory_entry& entry = *it;
        const fs::file_status status = entry.symlink_status(error);
        if (error) return std::unexpected(walk_error(entry.path(), error));
        if (fs::is_regular_file(status)) {
            const auto relative = relative_to(entry.path(), root);
            if (!relative) return std::unexpected(std::string("prefix not found"));
            items.push_back({upload_name(*relative), entry.path()});
        }
        const fs::path current = entry.path();
        it.increment(error);
        if (error) return std::unexpected(walk_error(current, error));
    }
    return items;
}

}  // namespace pelter
