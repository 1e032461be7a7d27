#include "local/tree_watch.hpp"

#include "local/inotify_limit.hpp"
#include "pelter/error.hpp"

#include <cerrno>
#include <cstring>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace pelter {
namespace {

namespace fs = std::filesystem;

// What an editor's save can look like: a write in place (MODIFY, then
// CLOSE_WRITE), a new file renamed over the old one (MOVED_TO), a delete and
// create; ATTRIB for a file made readable again.
constexpr std::uint32_t WATCHED = IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                  IN_MOVED_TO | IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;
// The root may be a link to a folder, and its own removal or rename ends
// what can be seen (a folder below it going is seen in its parent).
constexpr std::uint32_t ROOT_WATCHED = (WATCHED & ~IN_DONT_FOLLOW) | IN_DELETE_SELF | IN_MOVE_SELF;

// The folders refused for another reason than the limit that are named.
constexpr std::size_t NAMED_UNWATCHED = 5;

}  // namespace

int add_inotify_watch(int fd, const fs::path& folder, std::uint32_t mask) {
    const int wd = ::inotify_add_watch(fd, folder.c_str(), mask);
    return wd < 0 ? -errno : wd;
}

std::expected<TreeWatch, Error> TreeWatch::open(const fs::path& root, AddWatch add_watch) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0 && errno == EMFILE)
        return std::unexpected(make_error(ErrorKind::LocalFile, instance_limit_advice(), "inotify"));
    if (fd < 0) return std::unexpected(system_error(ErrorKind::LocalFile, errno, "inotify"));
    TreeWatch watch(fd, root, std::move(add_watch));
    const std::string context = "watch " + root.string();
    if (const int wd = watch.add_watch_(fd, root, ROOT_WATCHED); wd < 0) {
        if (wd == -ENOSPC)
            return std::unexpected(
                make_error(ErrorKind::LocalFile, watch_limit_advice(inotify_watch_limit(), 1), context));
        return std::unexpected(system_error(ErrorKind::LocalFile, -wd, context));
    }
    struct stat info {};
    if (::stat(root.c_str(), &info) != 0) return std::unexpected(system_error(ErrorKind::LocalFile, errno, context));
    watch.root_device_ = info.st_dev;
    watch.root_inode_ = info.st_ino;
    // The same watch again (inotify gives one per folder), now with the folders below.
    watch.watch_tree({});
    return watch;
}

TreeWatch::TreeWatch(TreeWatch&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), root_(std::move(other.root_)), add_watch_(std::move(other.add_watch_)),
      root_device_(other.root_device_), root_inode_(other.root_inode_), root_wd_(other.root_wd_),
      root_gone_(other.root_gone_), folders_(std::move(other.folders_)), unwatched_(std::move(other.unwatched_)) {}

TreeWatch::~TreeWatch() {
    if (fd_ >= 0) ::close(fd_);
}

bool TreeWatch::root_in_place() const {
    struct stat info {};
    return ::stat(root_.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_dev == root_device_ &&
           info.st_ino == root_inode_;
}

void TreeWatch::watch_tree(const fs::path& local) {
    // The root itself may be a link to a folder; links below it are not followed.
    const fs::path where = local.empty() ? root_ : root_ / local;
    const int wd = add_watch_(fd_, where, local.empty() ? ROOT_WATCHED : WATCHED);
    if (wd >= 0) {
        folders_.insert_or_assign(wd, local);
        if (local.empty()) root_wd_ = wd;
    } else if (local.empty()) {
        // Renewed after the root went: nothing is left to watch.
        root_gone_ = true;
        return;
    } else if (wd == -ENOENT || wd == -ENOTDIR) {
        return;  // gone again, or no folder: its changes are not ours to see
    } else {
        note_unwatched(local, -wd);
    }
    // A folder whose watch was refused still has its folders counted (or
    // watched, where the kernel allows it).
    std::error_code error;
    for (fs::directory_iterator it(where, error), end; !error && it != end; it.increment(error)) {
        std::error_code status_error;
        if (it->is_directory(status_error) && !it->is_symlink(status_error)) watch_tree(local / it->path().filename());
    }
}

void TreeWatch::note_unwatched(const fs::path& local, int os_error) {
    ++unwatched_.count;
    if (os_error == ENOSPC) {
        if (unwatched_.over_limit++ == 0) unwatched_.limit = inotify_watch_limit();
    } else if (unwatched_.refused.size() < NAMED_UNWATCHED) {
        unwatched_.refused.push_back({local, os_error});
    }
}

void TreeWatch::renew_all() {
    for (const auto& [wd, local] : folders_) ::inotify_rm_watch(fd_, wd);
    folders_.clear();
    root_wd_ = -1;
    if (!root_in_place()) {
        root_gone_ = true;
        return;
    }
    watch_tree({});
}

bool TreeWatch::ends_root(std::uint32_t mask) const {
    if (mask & (IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT)) return true;
    // Renamed: gone unless it was renamed back already.
    return (mask & IN_MOVE_SELF) && !root_in_place();
}

std::expected<TreeChanges, Error> TreeWatch::read_changes() {
    TreeChanges changes;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) break;
        if (got < 0) return std::unexpected(system_error(ErrorKind::LocalFile, errno, "inotify"));
        for (ssize_t at = 0; at < got;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            const char* name = buffer + at + sizeof event;
            at += static_cast<ssize_t>(sizeof event + event.len);
            if (event.mask & IN_Q_OVERFLOW) {
                changes.overflowed = true;
                continue;
            }
            if (event.wd == root_wd_ && root_wd_ >= 0 && ends_root(event.mask)) root_gone_ = true;
            if (event.mask & IN_IGNORED) {
                folders_.erase(event.wd);
                continue;
            }
            const auto folder = folders_.find(event.wd);
            if (folder == folders_.end() || event.len == 0) continue;
            const fs::path local = folder->second / std::string(name);
            const bool is_folder = (event.mask & IN_ISDIR) != 0;
            const bool gone = (event.mask & (IN_DELETE | IN_MOVED_FROM)) != 0;
            if (is_folder && (event.mask & (IN_CREATE | IN_MOVED_TO))) watch_tree(local);
            if (is_folder && !gone && !(event.mask & (IN_CREATE | IN_MOVED_TO))) continue;  // a folder's own attributes
            changes.changes.push_back({local, is_folder, gone});
        }
    }
    if (changes.overflowed && !root_gone_) renew_all();
    changes.root_gone = root_gone_;
    return changes;
}

}  // namespace pelter
