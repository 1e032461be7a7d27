/*
 * Plays a peer from memory: reads hand out the pieces given at construction, in order, and writes
 * are kept for inspection. The two directions share nothing but the closed flag, which makes
 * waits, reads and writes fail. Nothing here blocks, so deadlines and stall limits are ignored.
 */
#include "pelter/memory_stream.hpp"

#include <algorithm>
#include <cstring>

namespace pelter {

MemoryStream::MemoryStream(std::vector<std::string> pieces, bool ends)
    : pieces_(std::make_move_iterator(pieces.begin()), std::make_move_iterator(pieces.end())), ends_(ends) {}

namespace {

Error closed_error() { return make_error(ErrorKind::Transport, "stream closed"); }

}  // namespace

std::expected<bool, Error> MemoryStream::wait_readable(Deadline) {
    if (closed_) return std::unexpected(closed_error());
    // Bytes, or the end; a silent peer can send nothing more, so the wait
    // would only ever end at the deadline.
    return !pieces_.empty() || ends_;
}

std::expected<ReadResult, Error> MemoryStream::read_some(std::span<char> into) {
    if (closed_) return std::unexpected(closed_error());
    // Empty pieces are skipped, since Received promises at least one byte.
    while (!pieces_.empty() && offset_ == pieces_.front().size()) {
        pieces_.pop_front();
        offset_ = 0;
    }
    if (pieces_.empty()) return ReadResult{ends_ ? ReadResult::Status::Ended : ReadResult::Status::NothingYet};
    if (into.empty()) return ReadResult{ReadResult::Status::NothingYet};
    const std::string& piece = pieces_.front();
    // A read never crosses into the next piece: "abc", "de" with a two-byte buffer gives "ab",
    // "c", "de".
    const std::size_t count = std::min(into.size(), piece.size() - offset_);
    std::memcpy(into.data(), piece.data() + offset_, count);
    offset_ += count;
    // Dropped at once, so that wait_readable does not report a used-up piece as bytes.
    if (offset_ == piece.size()) {
        pieces_.pop_front();
        offset_ = 0;
    }
    ++reads_;
    return ReadResult{ReadResult::Status::Received, count};
}

std::expected<void, WriteFailure> MemoryStream::write(std::span<const std::string_view> parts,
                                                      std::optional<std::chrono::milliseconds>,
                                                      const ReadWhileWaiting&) {
    if (closed_) return std::unexpected(WriteFailure{false, closed_error()});
    // One record per call, its parts joined, even when they are empty.
    std::string& record = written_.emplace_back();
    for (const std::string_view part : parts) record += part;
    return {};
}

}  // namespace pelter
