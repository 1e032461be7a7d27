#include "local_file.hpp"
#include "os_error.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelter {
namespace {

std::unexpected<std::string> read_error(int error_number) {
    return std::unexpected("read: " + os_error_text(error_number));
}

// Closes the descriptor on every path.
struct FileDescriptor {
    int fd;
    ~FileDescriptor() { ::close(fd); }
};

}  // namespace

std::expected<Bytes, std::string> read_local_file(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from hanging should a FIFO have taken the file's place.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return read_error(errno);
    const FileDescriptor guard{fd};

    struct stat info {};
    if (::fstat(fd, &info) != 0) return read_error(errno);
    if (!S_ISREG(info.st_mode)) return read_error(EINVAL);

    Bytes content;
    content.reserve(static_cast<std::size_t>(info.st_size));
    std::uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return read_error(errno);
        }
        if (n == 0) break;
        content.insert(content.end(), chunk, chunk + n);
    }
    return content;
}

}  // namespace pelter
