// The walk of a source folder: its regular files with their upload names,
// the ignore rules applied, and what was skipped or excluded.
#pragma once

#include "local/ignore_rules.hpp"
#include "pelter/error.hpp"
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pelter {

// What stays home from a full deploy besides what the source folder's own
// `.pelterignore` names.
struct ExcludeOptions {
    bool default_excludes = true;       // the built-in list of what is never skin content
    std::vector<std::string> patterns;  // in the ignore file's syntax, after its rules
};

// Which rules a walk applied, for the line that tells what they excluded.
struct ExcludeSources {
    bool built_in = false;
    bool ignore_file = false;  // the source folder had a `.pelterignore`
    bool patterns = false;     // ExcludeOptions::patterns were given
};

// What the walk met and does not upload, though no rule left it out.
enum class SkipReason {
    SymbolicLink,  // never followed: it may lead out of the folder
    NotRegular,    // a FIFO, device or socket: reading it could block or never end
    Vanished,      // listed, then gone before it could be opened or examined
};
struct SkippedEntry {
    std::string name;  // its upload name; a folder's ends with "/"
    SkipReason reason;
    bool operator==(const SkippedEntry&) const = default;
};

struct UploadItem {
    std::string name;             // relative to the source folder, "/" between components
    std::filesystem::path path;   // full local path
    std::filesystem::path local;  // relative to the source folder, spelt as on disk
    std::uint64_t size = 0;       // when the folder was walked; 0 when it could not be had
};

// Regular files below `source_dir`, depth first; links below the root are neither
// followed nor uploaded. Errors: "walk: ..." or "prefix not found".
std::expected<std::vector<UploadItem>, Error> walk_source_dir(const std::string& source_dir);

// A walk with the ignore rules applied: the built-in list unless switched off,
// then the source folder's `.pelterignore`, then the options' patterns.
struct SourceTree {
    std::vector<UploadItem> items;
    // Links, other non-regular files and what vanished, in walk order.
    std::vector<SkippedEntry> skipped;
    // Upload names of what was kept home, in walk order; a folder's ends with "/".
    std::vector<std::string> excluded;
    std::uint64_t excluded_files = 0;
    std::uint64_t excluded_folders = 0;  // not entered, so their files are not counted
    ExcludeSources sources;
    // The rules applied, in their order: what they exclude is also kept on
    // the server by a deploy that removes what the folder lacks.
    IgnoreRules rules;
};

// Name of the ignore file at the top of a source folder.
inline constexpr std::string_view IGNORE_FILE_NAME = ".pelterignore";

// Where a test can change the folder while it is walked.
struct WalkHooks {
    // Called with each folder's path below the root before it is opened, and
    // with each regular file's before it is examined.
    std::function<void(const std::filesystem::path&)> before_opening;
};

// As walk_source_dir, without what the rules exclude; an excluded folder is
// not entered. A `.pelterignore` that exists but cannot be read, or is no
// regular file of at most MAX_SMALL_FILE_BYTES, fails the walk. A folder or
// file that vanishes while the folder is walked is skipped, not an error.
std::expected<SourceTree, Error> walk_source_tree(const std::string& source_dir, const ExcludeOptions& options,
                                                  const WalkHooks& hooks = {});

// As walk_source_tree, over `paths` (relative to the source folder) only:
// a file named is examined, a folder named is walked whole, what is gone is
// left out, and what the whole walk would not reach (below an excluded
// folder or a link) is not looked at. The empty path stands for the root.
// Costs what the paths hold, not what the folder holds.
std::expected<SourceTree, Error> walk_source_paths(const std::string& source_dir, const ExcludeOptions& options,
                                                   std::vector<std::filesystem::path> paths,
                                                   const WalkHooks& hooks = {});

// Different local files can get one upload name (`a\b` and `a/b`; bytes that are
// not UTF-8 all become U+FFFD), and one would silently replace the other. For each
// item, indexed as `items`: empty, or the error it fails with when its name is
// shared, "name collides with " and the other local paths.
std::vector<std::string> find_name_collisions(const std::vector<UploadItem>& items);

// The upload name of a path relative to the source folder, as the walk gives it.
std::string upload_name_of(const std::filesystem::path& relative);

}  // namespace pelter
