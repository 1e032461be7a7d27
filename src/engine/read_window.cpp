/*
 * Keeps several reads waiting on one connection and hands their replies to the handler in the
 * order sent. A caller makes room by count, sends, which makes room by bytes, and drains at the
 * end. Until a stop is asked replies are taken by collect_oldest; after it, settle takes what
 * still comes and gives the connection up.
 */
#include "engine/read_window.hpp"
#include "engine/stop_grace.hpp"

#include <algorithm>

namespace pelter {

std::uint64_t expected_reply_bytes(std::optional<std::uint64_t> size) {
    constexpr std::uint64_t ENVELOPE = 256;
    // Base64 turns each started group of 3 bytes into 4 characters: 10 bytes give 16, so 272 with
    // the envelope; an unknown size gives 256.
    return (size.value_or(0) + 2) / 3 * 4 + ENVELOPE;
}

void ReadWindow::make_room() {
    // A limit of 0 counts as 1; otherwise the loop would go on to collect from an empty queue.
    while (in_flight_.size() >= std::max<std::size_t>(window_.requests, 1)) {
        if (stopped()) return settle();
        collect_oldest();
    }
}

std::expected<bool, Error> ReadWindow::send(std::size_t tag, CommandRequest request,
                                                  std::optional<std::uint64_t> size) {
    const std::uint64_t reply_bytes = expected_reply_bytes(size);
    // A read larger than the whole byte limit still goes out, alone, once nothing else is in
    // flight.
    while (!in_flight_.empty() && bytes_ + reply_bytes > window_.bytes) {
        if (stopped()) break;
        collect_oldest();
    }
    if (stopped()) {
        settle();
        return false;
    }
    auto ticket = dispatcher_.send(request.text, std::move(request.id));
    if (!ticket) {
        drain();
        return std::unexpected(std::move(ticket.error()));
    }
    in_flight_.push_back({tag, std::move(*ticket), reply_bytes});
    bytes_ += reply_bytes;
    return true;
}

void ReadWindow::drain() {
    while (!in_flight_.empty()) {
        if (stopped()) return settle();
        collect_oldest();
    }
}

void ReadWindow::settle() {
    // One deadline shared by all the remaining replies, not a fresh wait for each.
    const auto end = stop_grace_end();
    while (!in_flight_.empty() && !dispatcher_.connection_lost() && wait_until_grace_end(session_, end)) {
        ReadInFlight read = std::move(in_flight_.front());
        in_flight_.pop_front();
        bytes_ -= read.reply_bytes;
        auto reply = dispatcher_.collect(read.ticket);
        // A wait that ran out broke the connection: the read is unanswered, not failed.
        if (!reply && dispatcher_.connection_lost()) {
            ++unanswered_;
            continue;
        }
        on_reply_(read.tag, read_skin_file_reply(std::move(reply)));
    }
    unanswered_ += in_flight_.size();
    in_flight_.clear();
    bytes_ = 0;
    give_up_connection(session_);
}

void ReadWindow::collect_oldest() {
    ReadInFlight read = std::move(in_flight_.front());
    in_flight_.pop_front();
    bytes_ -= read.reply_bytes;
    auto reply = dispatcher_.collect(read.ticket);
    // A wait the stop's watchdog cut short: the read is unanswered, not failed.
    if (!reply && stopped() && dispatcher_.connection_lost()) {
        ++unanswered_;
        return;
    }
    on_reply_(read.tag, read_skin_file_reply(std::move(reply)));
}

}  // namespace pelter
