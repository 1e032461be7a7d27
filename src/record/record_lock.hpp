// One pelter run at a time per deploy record. Two runs that load the same
// record, store files and each save what they saw would leave a record that
// matches neither the server nor either folder, and a later --changed would
// trust it. So a run that updates a record holds an advisory lock (flock) on
// a lock file beside it for the whole run; a second run of the same key waits
// for it, up to a bounded time, and then gives up with a clear error.
//
// The holder writes its process id into the lock file, so that the one who
// waits can say whom it waits for. The lock goes with the holder's open file:
// a run that ends in any way, kill -9 included, releases it.
#pragma once

#include "pelter/error.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace pelter {

// How long a run waits for another to release the record, unless
// PELTER_RECORD_WAIT says otherwise.
inline constexpr std::chrono::seconds DEFAULT_RECORD_WAIT{60};
// The longest wait PELTER_RECORD_WAIT may ask for (a day).
inline constexpr std::chrono::seconds MAX_RECORD_WAIT{86'400};

struct RecordLockWait;
struct RecordLockFailure;

// The lock, held while this lives.
class RecordLock {  // move-only
public:
    RecordLock(RecordLock&& other) noexcept;
    RecordLock& operator=(RecordLock&& other) noexcept;
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;
    ~RecordLock();

private:
    friend std::expected<RecordLock, RecordLockFailure> lock_record(const std::filesystem::path& path,
                                                                    const RecordLockWait& wait);
    explicit RecordLock(int fd) : fd_(fd) {}
    int fd_;
};

struct RecordLockWait {
    std::chrono::milliseconds limit = DEFAULT_RECORD_WAIT;
    // Told once, when another run holds the lock: its process id, when known.
    std::function<void(std::optional<long> holder)> waiting{};
    // A stop gives up the wait at once.
    std::stop_token stop{};
};

struct RecordLockFailure {
    // True when another run held the lock past the wait (or the wait was
    // stopped); false when the lock file itself could not be used.
    bool held_elsewhere = false;
    Error error;
};

// Takes the lock of the file at `path` (made 0600 when missing; its folder
// must exist), waiting as `wait` says while another run holds it.
std::expected<RecordLock, RecordLockFailure> lock_record(const std::filesystem::path& path, const RecordLockWait& wait);

// "waiting for another pelter run on this record (pid N)...", without the
// pid when it is not known.
std::string record_wait_line(std::optional<long> holder);

// The wait PELTER_RECORD_WAIT gives (whole seconds, 0 to MAX_RECORD_WAIT; 0:
// do not wait), else DEFAULT_RECORD_WAIT; `problem` is set to why a value
// that is not such a number was ignored.
std::chrono::milliseconds record_wait_from_environment(std::optional<std::string>& problem);

}  // namespace pelter
