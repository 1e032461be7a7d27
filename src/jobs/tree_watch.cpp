#include "tree_watch.hpp"

#include "pelter/error.hpp"

#include <cerrno>
#include <cstring>
#include <sys/inotify.h>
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

}  // namespace

int add_inotify_watch(int fd, const fs::path& folder, std::uint32_t mask) {
    const int wd = ::inotify_add_watch(fd, folder.c_str(), mask);
    return wd < 0 ? -errno : wd;
}

std::expected<TreeWatch, Error> TreeWatch::open(const fs::path& root, AddWatch add_watch) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return std::unexpected(system_error(ErrorKind::LocalFile, errno, "inotify"));
    TreeWatch watch(fd, root, std::move(add_watch));
    if (const int wd = watch.add_watch_(fd, root, WATCHED & ~IN_DONT_FOLLOW); wd < 0)
        return std::unexpected(system_error(ErrorKind::LocalFile, -wd, "watch " + root.string()));
    // The same watch again (inotify gives one per folder), now with the folders below.
    watch.watch_tree({});
    return watch;
}

TreeWatch::TreeWatch(TreeWatch&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), root_(std::move(other.root_)), add_watch_(std::move(other.add_watch_)),
      folders_(std::move(other.folders_)) {}

TreeWatch::~TreeWatch() {
    if (fd_ >= 0) ::close(fd_);
}

void TreeWatch::watch_tree(const fs::path& local) {
    // The root itself may be a link to a folder; links below it are not followed.
    const fs::path where = local.empty() ? root_ : root_ / local;
    const std::uint32_t mask = local.empty() ? (WATCHED & ~IN_DONT_FOLLOW) : WATCHED;
    const int wd = add_watch_(fd_, where, mask);
    if (wd < 0) return;  // gone again, or no folder: its changes are not ours to see
    folders_.insert_or_assign(wd, local);
    std::error_code error;
    for (fs::directory_iterator it(where, error), end; !error && it != end; it.increment(error)) {
        std::error_code status_error;
        if (it->is_directory(status_error) && !it->is_symlink(status_error))
            watch_tree(local / it->path().filename());
    }
}

void TreeWatch::renew_all() {
    for (const auto& [wd, local] : folders_) ::inotify_rm_watch(fd_, wd);
    folders_.clear();
    watch_tree({});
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
    if (changes.overflowed) renew_all();
    return changes;
}

}  // namespace pelter
