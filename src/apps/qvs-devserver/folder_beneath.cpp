#include "apps/qvs-devserver/folder_beneath.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace pelter::devserver {

namespace {

std::expected<FileDescriptor, int> open_beneath(int base, const std::string& path, std::uint64_t flags) {
    // RESOLVE_NO_MAGICLINKS also keeps /proc-style links out of the way.
    open_how how{};
    how.flags = flags | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename somewhere raced the walk, which then cannot vouch for
    // staying below `base`; a few tries, as renames do not go on for ever.
    for (int tries = 0;; ++tries) {
        const long fd = ::syscall(SYS_openat2, base, path.c_str(), &how, sizeof how);
        if (fd >= 0) return FileDescriptor(static_cast<int>(fd));
        if (errno == EINTR || (errno == EAGAIN && tries < 8)) continue;
        return std::unexpected(errno);
    }
}

}  // namespace

// O_PATH: the folder is only named from, never read.
std::expected<FileDescriptor, int> open_folder_beneath(int base, const std::string& path) {
    return open_beneath(base, path, O_PATH | O_DIRECTORY);
}

std::expected<FileDescriptor, int> open_file_beneath(int base, const std::string& path) {
    return open_beneath(base, path, O_RDONLY | O_NONBLOCK);
}

}  // namespace pelter::devserver
