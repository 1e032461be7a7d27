#include "local/local_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <poll.h>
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

bool same_state(const struct stat& before, const struct stat& after) {
    return before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
           before.st_mtim.tv_nsec == after.st_mtim.tv_nsec;
}

// Reads into `bytes` until it is full or the file ends; the count read, or the error.
std::expected<std::size_t, int> read_up_to(int fd, std::uint8_t* bytes, std::size_t size) {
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

std::unexpected<Error> small_file_problem(std::string detail) {
    return std::unexpected(make_error(ErrorKind::LocalFile, std::move(detail)));
}

std::unexpected<Error> small_file_error(int error_number) {
    return std::unexpected(system_error(ErrorKind::LocalFile, error_number));
}

std::unexpected<Error> too_large(std::uint64_t max_bytes) {
    return small_file_problem("larger than " + std::to_string(max_bytes) + " bytes");
}

// A pipe opened without blocking reads as ended while no writer has come:
// one named on purpose is waited on until its writer has written or left
// (poll tells a writer that never came from one that has gone), and is read
// blocking from then on.
std::expected<void, Error> wait_for_writer(const OpenedFile& pipe) {
    struct pollfd ready {
        pipe.fd(), POLLIN, 0
    };
    while (::poll(&ready, 1, -1) < 0) {
        if (errno != EINTR) return small_file_error(errno);
    }
    const int flags = ::fcntl(pipe.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(pipe.fd(), F_SETFL, flags & ~O_NONBLOCK) < 0) return small_file_error(errno);
    return {};
}

}  // namespace

OpenedFile::OpenedFile(OpenedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), at_open_(other.at_open_) {}

OpenedFile::~OpenedFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<OpenedFile, Error> open_local_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    // O_NONBLOCK keeps the open from hanging should a FIFO have taken the file's place.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return read_error(errno);
    struct stat info {};
    const bool examined = ::fstat(fd, &info) == 0;
    OpenedFile file(fd, info);  // closes the descriptor on every path from here
    if (!examined) return read_error(errno);
    if (!S_ISREG(info.st_mode)) return read_error(EINVAL);
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > max_bytes) {
        return read_problem("file too large: " + std::to_string(size) + " bytes");
    }
    return file;
}

std::expected<Bytes, Error> read_opened_file(const OpenedFile& file) {
    const auto size = static_cast<std::size_t>(file.at_open().st_size);
    Bytes content;
    try {
        content.resize(size);
    } catch (const std::bad_alloc&) {
        return read_problem("out of memory: " + std::to_string(size) + " bytes");
    }
    const auto got = read_up_to(file.fd(), content.data(), size);
    if (!got) return read_error(got.error());
    if (*got < size) return changed_error();  // it has shrunk
    if (auto unchanged = check_unchanged_at_end(file); !unchanged) return std::unexpected(std::move(unchanged.error()));
    return content;
}

std::expected<void, Error> check_unchanged_at_end(const OpenedFile& file) {
    // One byte more than it held at the open means it is growing.
    std::uint8_t extra = 0;
    const auto more = read_up_to(file.fd(), &extra, 1);
    if (!more) return read_error(more.error());
    if (*more != 0) return changed_error();

    struct stat now {};
    if (::fstat(file.fd(), &now) != 0) return read_error(errno);
    if (!same_state(file.at_open(), now)) return changed_error();
    return {};
}

std::expected<std::size_t, Error> read_opened_piece(const OpenedFile& file, std::span<std::uint8_t> into) {
    const auto got = read_up_to(file.fd(), into.data(), into.size());
    if (!got) return read_error(got.error());
    return *got;
}

Error file_changed_error() { return changed_error().error(); }

std::expected<Bytes, Error> read_local_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    auto file = open_local_file(path, max_bytes);
    if (!file) return std::unexpected(std::move(file.error()));
    return read_opened_file(*file);
}

std::expected<OpenedFile, Error> open_small_file(const std::filesystem::path& path, const SmallFileRules& rules) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return small_file_error(errno);
    struct stat info {};
    const bool examined = ::fstat(fd, &info) == 0;
    OpenedFile file(fd, info);
    if (!examined) return small_file_error(errno);
    if (S_ISFIFO(info.st_mode) && rules.pipe_allowed) {
        if (auto waited = wait_for_writer(file); !waited) return std::unexpected(std::move(waited.error()));
        return file;
    }
    if (S_ISDIR(info.st_mode)) return small_file_error(EISDIR);  // as reading it would say
    if (!S_ISREG(info.st_mode)) return small_file_problem("not a regular file");
    if (static_cast<std::uint64_t>(info.st_size) > rules.max_bytes) return too_large(rules.max_bytes);
    return file;
}

std::expected<std::string, Error> read_small_file(const std::filesystem::path& path, const SmallFileRules& rules) {
    auto file = open_small_file(path, rules);
    if (!file) return std::unexpected(std::move(file.error()));
    // Read to the end, not to the size of the open: a file that grew, or a
    // pipe that goes on, is refused as soon as it passes the limit.
    std::string text;
    char piece[4096];
    for (;;) {
        const ssize_t got = ::read(file->fd(), piece, sizeof piece);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return small_file_error(errno);
        if (got == 0) return text;
        text.append(piece, static_cast<std::size_t>(got));
        if (text.size() > rules.max_bytes) return too_large(rules.max_bytes);
    }
}

}  // namespace pelter
