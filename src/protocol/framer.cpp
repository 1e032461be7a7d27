#include "pelter/framer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace pelter {

Framer::Frame Framer::next(std::string& message) {
    if (skipping_) return Frame::Incomplete;
    if (std::exchange(skip_ended_, false)) return Frame::Skipped;
    // Bytes before `scanned_` were searched already: in a big message only
    // the last read is ever searched.
    const std::size_t from = std::max(scanned_, head_);
    const void* zero = std::memchr(buffer_.data() + from, '\0', buffer_.size() - from);
    const std::size_t end = zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - buffer_.data())
                                 : buffer_.size();
    // Past the limit the rest of the message is not waited for: it may never end.
    if (end - head_ > max_message_) return Frame::TooLarge;
    if (!zero) {
        scanned_ = buffer_.size();
        return Frame::Incomplete;
    }
    const std::size_t length = end - head_;
    const std::size_t rest = buffer_.size() - (end + 1);
    if (head_ == 0 && rest < length) {
        // A message longer than what follows it: the buffer becomes the message.
        std::string after = buffer_.substr(end + 1);
        buffer_.resize(end);
        message = std::move(buffer_);
        buffer_ = std::move(after);
        head_ = scanned_ = 0;
        return Frame::Message;
    }
    // Messages shorter than what follows (many small ones from one read) are
    // copied out one by one, and the rest stays where it is.
    message.assign(buffer_, head_, length);
    head_ = scanned_ = end + 1;
    if (head_ == buffer_.size()) {
        buffer_.clear();  // its room is kept for the next read
        head_ = scanned_ = 0;
    }
    return Frame::Message;
}

void Framer::compact() {
    if (head_ == 0) return;
    buffer_.erase(0, head_);
    scanned_ -= std::min(scanned_, head_);
    head_ = 0;
}

std::expected<ReadResult, Error> Framer::fill(Stream& stream, std::size_t want) {
    compact();
    if (skipping_) {
        scratch_.resize(want);
        const auto got = stream.read_some(std::span(scratch_.data(), want));
        if (!got || got->status != ReadResult::Status::Received) return got;
        const std::string_view bytes(scratch_.data(), got->count);
        const std::size_t zero = bytes.find('\0');
        if (zero == std::string_view::npos) {
            skipped_bytes_ += bytes.size();
            return got;
        }
        skipped_bytes_ += zero;
        // Less than a read: the start of the next message.
        buffer_.assign(bytes.substr(zero + 1));
        scanned_ = 0;
        std::string().swap(scratch_);
        skipping_ = false;
        skip_ended_ = true;
        return got;
    }
    const std::size_t at = buffer_.size();
    want = within_limit(at, want);
    grow_to(at + want);
    std::expected<ReadResult, Error> got = ReadResult{ReadResult::Status::NothingYet};
    buffer_.resize_and_overwrite(at + want, [&](char* data, std::size_t) {
        got = stream.read_some(std::span(data + at, want));
        return got && got->status == ReadResult::Status::Received ? at + got->count : at;
    });
    return got;
}

std::size_t Framer::held_at_most() const noexcept {
    return max_message_ == std::numeric_limits<std::size_t>::max() ? max_message_ : max_message_ + 1;
}

std::size_t Framer::within_limit(std::size_t at, std::size_t want) const noexcept {
    // A message that has not ended needs no more than one byte past the
    // limit to be found too large; bytes after a complete message (at or
    // past the bound) are the next one's and read as they come.
    const std::size_t bound = held_at_most();
    return at < bound ? std::min(want, bound - at) : want;
}

void Framer::grow_to(std::size_t bytes) {
    if (bytes <= buffer_.capacity()) return;
    // Doubling, as a string grows, but never past what the limit lets the
    // buffer hold: a message at the limit must not cost twice the limit.
    // The string's own growth could double past it, so the new room is
    // taken exactly, in a string of its own.
    const std::size_t doubled = buffer_.capacity() > held_at_most() / 2 ? held_at_most() : 2 * buffer_.capacity();
    std::string bigger;
    bigger.reserve(std::max(bytes, doubled));
    bigger.append(buffer_);
    buffer_ = std::move(bigger);
}

std::string Framer::skip_message(std::size_t keep) {
    compact();
    std::string start = buffer_.substr(0, keep);
    skipped_bytes_ = buffer_.size();
    std::string().swap(buffer_);  // its memory goes back at once
    scanned_ = 0;
    skipping_ = true;
    skip_ended_ = false;
    return start;
}

void Framer::clear() noexcept {
    std::string().swap(buffer_);
    std::string().swap(scratch_);
    scanned_ = head_ = 0;
    skipping_ = skip_ended_ = false;
    skipped_bytes_ = 0;
}

void Framer::restart_with(std::string bytes) {
    clear();
    buffer_ = std::move(bytes);
}

std::expected<void, WriteFailure> write_message(Stream& stream, std::string_view message,
                                                std::optional<std::chrono::milliseconds> stall,
                                                const ReadWhileWaiting& reader) {
    const std::string_view parts[] = {message, std::string_view("\0", 1)};
    return stream.write(parts, stall, reader);
}

}  // namespace pelter
