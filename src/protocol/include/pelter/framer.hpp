// Zero-terminated messages out of a byte stream, and into it. The one framer
// of the client, the development server and the test peers; each decides for
// itself when to wait and how much to read.
#pragma once

#include "pelter/stream.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace pelter {

class Framer {
public:
    // `max_message`: the most bytes a message may hold (its zero byte aside).
    explicit Framer(std::size_t max_message = std::numeric_limits<std::size_t>::max()) noexcept
        : max_message_(max_message) {}

    enum class Frame {
        Message,     // `message` holds the next message
        Incomplete,  // more bytes are needed
        TooLarge,    // the message arriving already holds more than the limit
        Skipped,     // the message being skipped has ended (reported once)
    };

    // The next message out of the bytes received so far; reads nothing. A big
    // message is handed out without a copy: the buffer itself becomes the
    // message, and only the (short) rest after it is copied. A message
    // shorter than the bytes after it is copied out instead, and those stay
    // in place: many small messages of one read cost one copy each, not a
    // copy of all that follows each.
    Frame next(std::string& message);

    // One read of up to `want` bytes into the buffer's tail (grown
    // geometrically, not zero-filled first); while skipping, into a scratch
    // piece of `want` bytes whose bytes are thrown away. A message still
    // arriving is read no further than one byte past the limit, and the
    // buffer then holds no more than that: its capacity never passes the
    // limit and one byte (nor what a single read needs beyond a complete
    // message).
    std::expected<ReadResult, Error> fill(Stream& stream, std::size_t want);

    // Gives up the message arriving: returns its first `keep` bytes and frees
    // the buffer; the rest of it is read and dropped as it comes, and next()
    // reports Skipped once its zero byte has come.
    std::string skip_message(std::size_t keep);
    bool skipping() const noexcept { return skipping_; }
    // The length of the message skipped last (or being skipped), so far.
    std::uint64_t skipped_bytes() const noexcept { return skipped_bytes_; }

    // Bytes received and not yet handed out: the start of the next message.
    std::string_view buffered() const noexcept { return std::string_view(buffer_).substr(head_); }
    std::size_t capacity() const noexcept { return buffer_.capacity(); }
    // Makes room for `bytes` buffered bytes in all, so that the memory is had
    // (and can be accounted for) before a read.
    void reserve(std::size_t bytes) {
        compact();
        buffer_.reserve(bytes);
    }

    std::size_t max_message() const noexcept { return max_message_; }
    void set_max_message(std::size_t bytes) noexcept { max_message_ = bytes; }

    // Forgets everything received: the framer starts afresh.
    void clear() noexcept;
    // Starts afresh with `bytes` received: what a reader that took a message
    // past the framer read beyond that message's end.
    void restart_with(std::string bytes);

private:
    // The most bytes the buffer needs for a message still arriving.
    std::size_t held_at_most() const noexcept;
    std::size_t within_limit(std::size_t at, std::size_t want) const noexcept;
    // Room for `bytes` buffered bytes in all, within held_at_most() when it suffices.
    void grow_to(std::size_t bytes);
    // Drops the bytes handed out from the buffer's front.
    void compact();

    std::string buffer_;
    std::size_t head_ = 0;     // where the bytes not yet handed out begin
    std::size_t scanned_ = 0;  // bytes of `buffer_` known to hold no zero byte
    std::size_t max_message_;
    bool skipping_ = false;
    bool skip_ended_ = false;  // the skipped message's zero byte came; not yet reported
    std::uint64_t skipped_bytes_ = 0;
    std::string scratch_;  // for the bytes of a skipped message; freed when it ends
};

// Writes `message` and its closing zero byte as one piece, without a copy;
// `reader` as Stream::write has it.
std::expected<void, WriteFailure> write_message(Stream& stream, std::string_view message,
                                                std::optional<std::chrono::milliseconds> stall,
                                                const ReadWhileWaiting& reader = {});

}  // namespace pelter
