#include "apps/qvs-devserver/pending_file.hpp"

#include "apps/qvs-devserver/names.hpp"
#include "pelter/error.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>
#include <utility>

namespace pelter::devserver {
namespace {

// A hidden name no other store of this process or of another server takes:
// the process id and a counter, so a create never has to try again.
std::string next_temporary() {
    static std::atomic<std::uint64_t> counter{0};
    return temporary_name(static_cast<std::uint64_t>(::getpid()), ++counter);
}

// Whether an unnamed file can be given a name through /proc (linkat with
// AT_EMPTY_PATH wants a privilege a server should not have).
bool can_link_unnamed() {
    static const bool proc = ::access("/proc/self/fd", X_OK) == 0;
    return proc;
}

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Whether O_TMPFILE failing means only that this file system or kernel lacks it.
bool unnamed_unsupported(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

}  // namespace

std::expected<PendingFile, std::string> PendingFile::create(int folder, bool durable) {
    if (can_link_unnamed()) {
        const int fd = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0) return PendingFile(fd, folder, {}, durable);
        if (!unnamed_unsupported(errno)) return std::unexpected("create: " + os_error_text(errno));
    }
    std::string temp = next_temporary();
    const int fd = ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return std::unexpected("create: " + os_error_text(errno));
    return PendingFile(fd, folder, std::move(temp), durable);
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), temp_folder_(other.temp_folder_), temp_(std::move(other.temp_)),
      durable_(other.durable_) {
    other.temp_.clear();
}

PendingFile::~PendingFile() {
    if (fd_ >= 0) ::close(fd_);
    drop_temporary();
}

void PendingFile::drop_temporary() {
    if (!temp_.empty()) ::unlinkat(temp_folder_, temp_.c_str(), 0);
    temp_.clear();
}

std::expected<void, std::string> PendingFile::write(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected("write: " + os_error_text(n < 0 ? errno : EIO));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, std::string> PendingFile::close_file() {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return std::unexpected("close: " + os_error_text(errno));
    return {};
}

// Links the unnamed file as `name` when no entry has it yet, else under a
// temporary name beside it, to be renamed over the old one.
std::expected<void, std::string> PendingFile::link_new(int into, const std::string& name) {
    const std::string source = fd_path(fd_);
    if (::linkat(AT_FDCWD, source.c_str(), into, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
    if (errno != EEXIST) return std::unexpected("link: " + os_error_text(errno));
    std::string temp = next_temporary();
    if (::linkat(AT_FDCWD, source.c_str(), into, temp.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return std::unexpected("link: " + os_error_text(errno));
    temp_folder_ = into;
    temp_ = std::move(temp);
    return {};
}

std::expected<void, std::string> PendingFile::commit(int into, const std::string& name) {
    auto placed = place(into, name);
    // A temporary name goes now, while its folder is surely open.
    if (!placed) drop_temporary();
    return placed;
}

std::expected<void, std::string> PendingFile::place(int into, const std::string& name) {
    if (durable_ && ::fdatasync(fd_) != 0) return std::unexpected("sync: " + os_error_text(errno));
    if (temp_.empty())
        if (auto linked = link_new(into, name); !linked) return linked;
    if (auto closed = close_file(); !closed) return closed;
    if (temp_.empty()) return {};  // linked straight into place
    if (::renameat(temp_folder_, temp_.c_str(), into, name.c_str()) != 0) {
        // A file never takes the place of a folder (nor of what is in it).
        if (errno == EISDIR) return std::unexpected(std::string("a folder has this name"));
        return std::unexpected("rename: " + os_error_text(errno));
    }
    temp_.clear();
    return {};
}

}  // namespace pelter::devserver
