/*
 * Reads a whole local file into memory and turns any change noticed along the way into an error.
 * open_local_file stores the state seen by fstat in the OpenedFile, read_opened_file measures what
 * it reads against that state, and read_local_file chains the two. Failures come back as LocalFile
 * errors with the context "read".
 */
#include "local_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <unistd.h>
#include <utility>

namespace pelter {
namespace {

std::unexpected<Error> read_error(int error_number) {
    return std::unexpected(system_error(ErrorKind::LocalFile, error_number, "read"));
}

std::unexpected<Error> read_problem(std::string detail) {
    return std::unexpected(make_error(ErrorKind::LocalFile, std::move(detail), "read"));
}

std::unexpected<Error> changed_error() { return read_problem("file changed while being read"); }

// A rewrite of equal length keeps the size, so the modification time is compared too, down to the
// nanosecond.
bool same_state(const struct stat& before, const struct stat& after) {
    return before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
           before.st_mtim.tv_nsec == after.st_mtim.tv_nsec;
}

// Reads into `bytes` until it is full or the file ends; the count read, or the error.
std::expected<std::size_t, int> read_up_to(int fd, std::uint8_t* bytes, std::size_t size) {
    // One read may bring fewer bytes than asked, so only a return of 0 counts as the end; a count
    // below `size` therefore means the file ended early.
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, bytes + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

}  // namespace

// The source is left with -1, which the destructor skips, so the descriptor is closed once.
OpenedFile::OpenedFile(OpenedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), at_open_(other.at_open_) {}

OpenedFile::~OpenedFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<OpenedFile, Error> open_local_file(const std::filesystem::path& path,
                                                       std::uint64_t max_bytes) {
    // O_NONBLOCK keeps the open from hanging should a FIFO have taken the file's place.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return read_error(errno);
    struct stat info {};
    const bool examined = ::fstat(fd, &info) == 0;
    OpenedFile file(fd, info);  // closes the descriptor on every path from here
    if (!examined) return read_error(errno);
    // Folders open with O_RDONLY as well, so the type is checked here, on the descriptor that will
    // be read rather than on the path.
    if (!S_ISREG(info.st_mode)) return read_error(EINVAL);
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // A file of exactly `max_bytes` still passes.
    if (size > max_bytes) {
        return read_problem("file too large: " + std::to_string(size) + " bytes");
    }
    return file;
}

std::expected<Bytes, Error> read_opened_file(const OpenedFile& file) {
    const auto size = static_cast<std::size_t>(file.at_open().st_size);
    Bytes content;
    // The size is the file's own, so failing to get that much memory becomes an error of this file
    // instead of an exception.
    try {
        content.resize(size);
    } catch (const std::bad_alloc&) {
        return read_problem("out of memory: " + std::to_string(size) + " bytes");
    }
    const auto got = read_up_to(file.fd(), content.data(), size);
    if (!got) return read_error(got.error());
    if (*got < size) return changed_error();  // it has shrunk

    // One byte more than it held at the open means it is growing.
    std::uint8_t extra = 0;
    // A file of 10 bytes at the open must give 10 bytes above and then 0 here.
    const auto more = read_up_to(file.fd(), &extra, 1);
    if (!more) return read_error(more.error());
    if (*more != 0) return changed_error();

    struct stat now {};
    if (::fstat(file.fd(), &now) != 0) return read_error(errno);
    if (!same_state(file.at_open(), now)) return changed_error();
    return content;
}

std::expected<Bytes, Error> read_local_file(const std::filesystem::path& path,
                                                  std::uint64_t max_bytes) {
    auto file = open_local_file(path, max_bytes);
    if (!file) return std::unexpected(std::move(file.error()));
    return read_opened_file(*file);
}

}  // namespace pelter
