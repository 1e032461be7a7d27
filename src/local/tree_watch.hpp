// A folder tree watched for changes through inotify: every folder below the
// root gets a watch of its own, and folders that appear later get theirs as
// soon as their creation is read. A folder whose watch the kernel refuses
// (its limit of watches reached, no permission) is counted and told, never
// silently left out; the root itself going away is told too. Names are
// relative to the root, spelt as on disk. Touched by one thread.
#pragma once

#include "pelter/error.hpp"
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pelter {

struct TreeChange {
    std::filesystem::path local;  // relative to the root
    bool folder = false;          // a folder appeared (its contents are new) or went
    bool gone = false;            // deleted or moved away
};

struct TreeChanges {
    std::vector<TreeChange> changes;
    // The kernel's queue ran over and changes were lost: only a look at the
    // whole tree can tell what changed. The watches have been renewed.
    bool overflowed = false;
    // The root was deleted, renamed or unmounted: nothing more can be seen.
    bool root_gone = false;
};

struct UnwatchedFolder {
    std::filesystem::path local;  // relative to the root
    int os_error = 0;             // why its watch was refused
};

// Folders whose watch could not be added: saves in them go unseen.
struct UnwatchedFolders {
    std::uint64_t count = 0;
    // Of them, those refused because the user's limit of watches is reached,
    // and that limit (absent when it cannot be read).
    std::uint64_t over_limit = 0;
    std::optional<std::uint64_t> limit;
    // The first few refused for another reason.
    std::vector<UnwatchedFolder> refused;
};

// Adds the watch of one folder to the inotify descriptor `fd`: the watch
// descriptor, or the negated errno of the failure.
using AddWatch = std::function<int(int fd, const std::filesystem::path& folder, std::uint32_t mask)>;

// inotify_add_watch itself.
int add_inotify_watch(int fd, const std::filesystem::path& folder, std::uint32_t mask);

class TreeWatch {  // move-only
public:
    // Watches `root` and every folder below it (links are not followed),
    // each with `add_watch` (tests stand in for the kernel's refusals).
    static std::expected<TreeWatch, Error> open(const std::filesystem::path& root,
                                                AddWatch add_watch = add_inotify_watch);

    TreeWatch(TreeWatch&& other) noexcept;
    TreeWatch& operator=(TreeWatch&&) = delete;
    TreeWatch(const TreeWatch&) = delete;
    TreeWatch& operator=(const TreeWatch&) = delete;
    ~TreeWatch();

    // The descriptor to wait on; readable when changes are waiting.
    int fd() const { return fd_; }

    // The changes waiting now, without blocking (none when there are none).
    std::expected<TreeChanges, Error> read_changes();

    // The folders watched now.
    std::size_t folders() const { return folders_.size(); }

    // The folders that could not be watched since the last call (when the
    // watch opened, for the first call); each is told once.
    UnwatchedFolders take_unwatched() { return std::exchange(unwatched_, {}); }

    // Whether the root's path still names the folder watched: false once it
    // or a folder above it was removed or renamed.
    bool root_in_place() const;

private:
    TreeWatch(int fd, std::filesystem::path root, AddWatch add_watch)
        : fd_(fd), root_(std::move(root)), add_watch_(std::move(add_watch)) {}
    // Watches `local` (relative to the root) and every folder below it.
    void watch_tree(const std::filesystem::path& local);
    void note_unwatched(const std::filesystem::path& local, int os_error);
    void renew_all();
    // Whether an event on the root's own watch means it is gone.
    bool ends_root(std::uint32_t mask) const;

    int fd_;
    std::filesystem::path root_;
    AddWatch add_watch_;
    // The root's folder as it was opened: its device and inode.
    std::uint64_t root_device_ = 0;
    std::uint64_t root_inode_ = 0;
    int root_wd_ = -1;
    bool root_gone_ = false;
    std::unordered_map<int, std::filesystem::path> folders_;  // by watch descriptor
    UnwatchedFolders unwatched_;                              // since the last take_unwatched()
};

}  // namespace pelter
