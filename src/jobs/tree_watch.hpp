// A folder tree watched for changes through inotify: every folder below the
// root gets a watch of its own, and folders that appear later get theirs as
// soon as their creation is read. Names are relative to the root, spelt as on
// disk. Touched by one thread.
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

    std::size_t folders() const { return folders_.size(); }

private:
    TreeWatch(int fd, std::filesystem::path root, AddWatch add_watch)
        : fd_(fd), root_(std::move(root)), add_watch_(std::move(add_watch)) {}
    // Watches `local` (relative to the root) and every folder below it.
    void watch_tree(const std::filesystem::path& local);
    void renew_all();

    int fd_;
    std::filesystem::path root_;
    AddWatch add_watch_;
    std::unordered_map<int, std::filesystem::path> folders_;  // by watch descriptor
};

}  // namespace pelter
