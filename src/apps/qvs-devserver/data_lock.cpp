/*
 * Takes an exclusive flock on a file in the data folder and records the process id there. The lock
 * is tried without waiting: the winner overwrites the file with its own id, while a loser reads
 * the holder's id for its error text. Once the file is open, failures close the descriptor, and
 * success passes it to the caller.
 */
#include "apps/qvs-devserver/data_lock.hpp"

#include "pelter/error.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <thread>

namespace pelter::devserver {
namespace {

namespace fs = std::filesystem;

// A server that has just taken the lock writes its id a moment later.
constexpr auto HOLDER_ID_WAIT = std::chrono::seconds(1);
constexpr auto HOLDER_ID_POLL = std::chrono::milliseconds(20);

std::optional<long> read_holder_id(int fd) {
    char text[32] = {};
    const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    if (got <= 0) return std::nullopt;
    long pid = 0;
    const auto [end, ec] = std::from_chars(text, text + got, pid);
    // Digits must run to the end of what was read or to a newline: "1234\n" gives 1234, "12ab"
    // gives nothing.
    if (ec != std::errc{} || pid <= 0 || (end != text + got && *end != '\n')) return std::nullopt;
    return pid;
}

std::string holder_text(int fd) {
    for (const auto until = std::chrono::steady_clock::now() + HOLDER_ID_WAIT;;
         std::this_thread::sleep_for(HOLDER_ID_POLL)) {
        if (const auto pid = read_holder_id(fd)) return "process " + std::to_string(*pid);
        if (std::chrono::steady_clock::now() >= until) return "process id unknown";
    }
}

std::expected<void, std::string> write_own_id(int fd) {
    const std::string text = std::to_string(::getpid()) + "\n";
    // Emptied first so that no tail of a longer earlier id remains; a reader arriving between the
    // two calls gets no bytes and tries again.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
        return std::unexpected(os_error_text(errno));
    return {};
}

}  // namespace

std::expected<DataFolderLock, std::string> lock_data_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected("data directory " + folder.string() + ": " + os_error_text(ec.value()));
    const fs::path path = folder / DATA_LOCK_FILE;
    // Opened without O_TRUNC, since the lock is not held yet and truncating would wipe the
    // holder's id. O_CLOEXEC matters because an flock lasts while any copy of the descriptor is
    // open, including one in an exec'd child.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return std::unexpected("cannot lock data directory " + folder.string() + ": " + os_error_text(errno));
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved at once, as the calls that build the message may change errno.
        const int error = errno;
        if (error == EINTR) continue;
        std::string text = error == EWOULDBLOCK
                               ? "data directory " + folder.string() + " is in use by another qvs-devserver (" +
                                     holder_text(fd) + ")"
                               : "cannot lock data directory " + folder.string() + ": " + os_error_text(error);
        ::close(fd);
        return std::unexpected(std::move(text));
    }
    if (auto written = write_own_id(fd); !written) {
        ::close(fd);
        return std::unexpected("cannot write " + path.string() + ": " + written.error());
    }
    return DataFolderLock{fd};
}

}  // namespace pelter::devserver
