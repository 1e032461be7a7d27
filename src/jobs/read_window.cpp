/*
 * Bounds the reads in flight by count and by expected reply bytes, collecting the oldest reply
 * whenever another would not fit. make_room keeps the count and send the bytes, so callers use
 * make_room before send, and drain at the end to get the remaining replies.
 */
#include "read_window.hpp"

#include <algorithm>

namespace pelter {

std::uint64_t expected_reply_bytes(std::optional<std::uint64_t> size) {
    constexpr std::uint64_t ENVELOPE = 256;
    // Base64 turns each 3 bytes, rounded up, into 4: a size of 10 gives 16 + 256 = 272.
    return (size.value_or(0) + 2) / 3 * 4 + ENVELOPE;
}

void ReadWindow::make_room() {
    while (in_flight_.size() >= std::max<std::size_t>(window_.requests, 1)) collect_oldest();
}

std::expected<void, Error> ReadWindow::send(std::size_t tag, CommandRequest request,
                                                  std::optional<std::uint64_t> size) {
    // A reply larger than the whole bound is still requested, once nothing else is in flight.
    const std::uint64_t reply_bytes = expected_reply_bytes(size);
    while (!in_flight_.empty() && bytes_ + reply_bytes > window_.bytes) collect_oldest();
    auto ticket = dispatcher_.send(request.text, std::move(request.id));
    if (!ticket) {
        drain();
        return std::unexpected(std::move(ticket.error()));
    }
    in_flight_.push_back({tag, std::move(*ticket), reply_bytes});
    bytes_ += reply_bytes;
    return {};
}

void ReadWindow::drain() {
    while (!in_flight_.empty()) collect_oldest();
}

void ReadWindow::collect_oldest() {
    ReadInFlight read = std::move(in_flight_.front());
    // The queue and byte count are updated before the handler runs.
    in_flight_.pop_front();
    bytes_ -= read.reply_bytes;
    on_reply_(read.tag, read_skin_file_reply(dispatcher_.collect(read.ticket)));
}

}  // namespace pelter
