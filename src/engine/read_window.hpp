// Reads of skin files, several in flight on one connection within a
// RequestWindow (its byte bound counts the replies expected), each reply
// handed on, oldest first, as soon as it is taken: a transfer that reads many
// files holds only the replies in flight, never every file at once.
#pragma once

#include "engine/stop_grace.hpp"
#include "pelter/base64.hpp"
#include "pelter/dispatcher.hpp"
#include "pelter/skins.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace pelter {

// The reply bytes a read of a file of `size` bytes is expected to bring: its
// Base64 text and a little more; a file of unknown size counts as an empty one.
std::uint64_t expected_reply_bytes(std::optional<std::uint64_t> size);

class ReadWindow {
public:
    // Called with the tag a read was sent with and what its reply gave.
    using ReplyHandler = std::function<void(std::size_t tag, std::expected<Bytes, Error> content)>;

    // Once `stop` is asked, the window sends nothing more: what it waits for
    // next, it waits for at most STOP_GRACE in all, and the reads still
    // unanswered then are only counted (their handler is not called).
    ReadWindow(Session& session, RequestWindow window, ReplyHandler on_reply, std::stop_token stop = {})
        : session_(session), dispatcher_(session), window_(window), on_reply_(std::move(on_reply)),
          stop_(std::move(stop)) {}

    // Room for one more request, by count (or, once stopped, none is needed).
    void make_room();

    // Sends a read once its expected reply fits: true. A failure to send is
    // returned after every read before it has been answered; false when a
    // stop came first and the read was not sent.
    std::expected<bool, Error> send(std::size_t tag, CommandRequest request,
                                          std::optional<std::uint64_t> size);

    // Every reply taken, or, once stopped, those that came in time.
    void drain();

    // Whether a stop has been asked: no read may be sent any more.
    bool stopped() const noexcept { return stop_.stop_requested(); }

    // Reads sent whose replies did not come before the stop's wait ended.
    std::size_t unanswered() const noexcept { return unanswered_; }

private:
    struct ReadInFlight {
        std::size_t tag;
        Ticket ticket;
        std::uint64_t reply_bytes;
    };

    void collect_oldest();
    // After a stop: the replies that come within the grace, then the connection given up.
    void settle();

    Session& session_;
    Dispatcher dispatcher_;
    RequestWindow window_;
    ReplyHandler on_reply_;
    std::stop_token stop_;
    std::deque<ReadInFlight> in_flight_;
    std::uint64_t bytes_ = 0;  // of the replies expected
    std::size_t unanswered_ = 0;
    StopWatchdog watchdog_{session_, stop_};
};

}  // namespace pelter
