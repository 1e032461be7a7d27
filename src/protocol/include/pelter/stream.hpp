// The byte stream under the framer: a connected socket in real use, bytes in
// memory in tests and fuzz targets, so that framing is the same code for both.
#pragma once

#include "pelter/error.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pelter {

// When a wait ends; none: it does not end.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// What one read gave.
struct ReadResult {
    enum class Status {
        Received,    // `count` bytes (at least one) came
        NothingYet,  // none were there after all (a wake-up without data): wait again
        Ended,       // the peer closed its side: no byte will come any more
    };
    Status status;
    std::size_t count = 0;
};

// Why a write failed.
struct WriteFailure {
    bool timed_out = false;   // the peer took no bytes for the whole stall limit
    Error error;              // the reason, when it was not a time-out
    std::size_t written = 0;  // bytes of the parts the peer had taken before
};

// Called by a write that waits for the peer to take more bytes, when bytes
// have come to be read meanwhile: it reads them, so that a peer that writes
// before it reads on is never left waiting for us while we wait for it.
// False: it reads no more during this write (the end came, or a message the
// next receive must meet itself), and the write waits for room alone.
using ReadWhileWaiting = std::function<bool()>;

class Stream {
public:
    virtual ~Stream() = default;

    // Waits until a read would not block (bytes, the end or an error), or
    // until `deadline`: false when the deadline came first.
    virtual std::expected<bool, Error> wait_readable(Deadline deadline) = 0;

    // Reads up to `into.size()` bytes without waiting.
    virtual std::expected<ReadResult, Error> read_some(std::span<char> into) = 0;

    // Writes all of `parts`, one after the other, as one piece of the stream.
    // `stall`: how long the peer may take no bytes before the write fails;
    // none leaves the waiting to the stream's own settings.
    // `reader`, when given, is called as its comment says while the write
    // waits; the stall limit still counts from the last byte written.
    virtual std::expected<void, WriteFailure> write(std::span<const std::string_view> parts,
                                                    std::optional<std::chrono::milliseconds> stall,
                                                    const ReadWhileWaiting& reader) = 0;
    std::expected<void, WriteFailure> write(std::span<const std::string_view> parts,
                                            std::optional<std::chrono::milliseconds> stall) {
        return write(parts, stall, ReadWhileWaiting());
    }

    // Ends the stream; later reads and writes fail. Idempotent.
    virtual void close() noexcept = 0;

    // The socket under the stream, for callers that set its options; -1 when none.
    virtual int native_handle() const noexcept { return -1; }
};

}  // namespace pelter
