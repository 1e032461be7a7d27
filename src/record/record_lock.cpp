/*
 * Takes an exclusive flock on a lock file by trying without blocking and sleeping between tries,
 * so that a deadline and a stop request can end the wait. The winner writes its process id into
 * the file, and the waiters read it for their messages. The descriptor then passes to a
 * RecordLock, whose destruction or reassignment clears the id and closes the file. The wait limit
 * can come from the environment.
 */
#include "record/record_lock.hpp"

#include "config/environment.hpp"
#include "pelter/utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace pelter {
namespace {

namespace fs = std::filesystem;

// How often a waiting run tries the lock again: often enough that the wait
// ends soon after the holder does, seldom enough to cost nothing.
constexpr std::chrono::milliseconds RETRY_INTERVAL{100};

std::string shown(const fs::path& path) { return to_utf8_lossy(path.native()); }

// `number` is an errno value that the caller took before any other call could change it.
RecordLockFailure lock_file_failure(const fs::path& path, int number) {
    return {false, in_step(system_error(ErrorKind::LocalFile, number), "deploy record lock " + shown(path))};
}

RecordLockFailure held_failure(std::string detail) {
    return {true, make_error(ErrorKind::LocalFile, std::move(detail))};
}

std::string holder_text(std::optional<long> holder) {
    return holder ? fmt::format("another pelter run (pid {})", *holder) : std::string("another pelter run");
}

// The process id the holder wrote, if it has yet.
std::optional<long> read_holder(int fd) {
    char text[32] = {};
    const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    if (got <= 0) return std::nullopt;
    long pid = 0;
    const auto [end, error] = std::from_chars(text, text + got, pid);
    if (error != std::errc() || end == text || pid <= 0) return std::nullopt;
    return pid;
}

// Call this only with the lock held, or it would wipe the id of the run that holds it.
void write_holder(int fd) {
    const std::string text = std::to_string(::getpid()) + "\n";
    // Only a help for the message of whoever waits; the lock does not depend on it.
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, text.data(), text.size(), 0);
}

// A signal that interrupts flock is no answer about the lock, so the call is repeated. `error` is
// set only when this returns false.
bool try_lock(int fd, int& error) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        error = errno;
        return false;
    }
}

// The id goes before the lock, so that no waiter names a run that has ended.
void release(int fd) {
    // A moved-from lock holds -1 and has nothing to release.
    if (fd < 0) return;
    (void)!::ftruncate(fd, 0);
    ::close(fd);
}

}  // namespace

// The lock held so far is released before the other is taken over. Without the self check,
// assigning a lock to itself would drop it.
RecordLock& RecordLock::operator=(RecordLock&& other) noexcept {
    if (this != &other) {
        release(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

RecordLock::RecordLock(RecordLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

RecordLock::~RecordLock() { release(fd_); }

std::expected<RecordLock, RecordLockFailure> lock_record(const fs::path& path, const RecordLockWait& wait) {
    // The file is opened without O_TRUNC, since a waiter opens it too and would erase the holder's
    // id. O_CLOEXEC keeps a program started later from inheriting the descriptor and with it the
    // lock.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(lock_file_failure(path, errno));
    // Closed unlocked on every way out but the last, which hands it to the lock.
    std::unique_ptr<const int, void (*)(const int*)> unlocked(&fd, [](const int* open) { ::close(*open); });
    // The steady clock keeps the wait's length right when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + wait.limit;
    std::optional<long> holder;
    bool told = false;
    for (;;) {
        int error = 0;
        if (try_lock(fd, error)) break;
        // EWOULDBLOCK means that another run has the lock; any other error would not go away by
        // waiting.
        if (error != EWOULDBLOCK) return std::unexpected(lock_file_failure(path, error));
        if (!told) {
            holder = read_holder(fd);
            if (wait.waiting) wait.waiting(holder);
            told = true;
        }
        if (wait.stop.stop_requested())
            return std::unexpected(held_failure(
                fmt::format("stopped while waiting for {} to release the deploy record", holder_text(holder))));
        const auto now = std::chrono::steady_clock::now();
        // Checked after a try, so a limit of 0 still makes one attempt and then fails without
        // sleeping.
        if (now >= deadline) {
            // Another waiter may have taken the lock since the first look, so the id is read
            // again; the earlier one stays if none can be read now.
            if (auto latest = read_holder(fd)) holder = latest;
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait.limit).count();
            return std::unexpected(held_failure(fmt::format(
                "{} still uses the deploy record of this server, port, user and skin after {} s; try again when "
                "it has ended (PELTER_RECORD_WAIT sets the wait)",
                holder_text(holder), seconds)));
        }
        // Sleeps no longer than the time left: with 30 ms to go it sleeps 30, not 100, and then
        // tries a last time.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(RETRY_INTERVAL, deadline - now));
    }
    (void)unlocked.release();  // the lock owns the descriptor now
    write_holder(fd);
    return RecordLock(fd);
}

std::string record_wait_line(std::optional<long> holder) {
    if (holder) return fmt::format("waiting for another pelter run on this record (pid {})...", *holder);
    return "waiting for another pelter run on this record...";
}

// Text must be a number to its very end, so "5s" and an empty value are refused, as are -1 and
// 86401, while 0 and 86400 pass. A refused value gives the default wait and sets `problem`, which
// is otherwise left as it was.
std::chrono::milliseconds record_wait_from_environment(std::optional<std::string>& problem) {
    const auto text = environment_text("PELTER_RECORD_WAIT");
    if (!text) return DEFAULT_RECORD_WAIT;
    long long seconds = -1;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), seconds);
    if (error != std::errc() || end != text->data() + text->size() || text->empty() || seconds < 0 ||
        seconds > MAX_RECORD_WAIT.count()) {
        problem = fmt::format("PELTER_RECORD_WAIT must be whole seconds from 0 to {}; waiting {} s",
                              MAX_RECORD_WAIT.count(), DEFAULT_RECORD_WAIT.count());
        return DEFAULT_RECORD_WAIT;
    }
    return std::chrono::seconds(seconds);
}

}  // namespace pelter
