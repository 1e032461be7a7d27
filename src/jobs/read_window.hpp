// Reads of skin files, several in flight on one connection within a
// RequestWindow (its byte bound counts the replies expected), each reply
// handed on, oldest first, as soon as it is taken: a transfer that reads many
// files holds only the replies in flight, never every file at once.
#pragma once

#include "pelter/base64.hpp"
#include "pelter/dispatcher.hpp"
#include "pelter/skins.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace pelter {

// The reply bytes a read of a file of `size` bytes is expected to bring: its
// Base64 text and a little more; a file of unknown size counts as an empty one.
std::uint64_t expected_reply_bytes(std::optional<std::uint64_t> size);

class ReadWindow {
public:
    // Called with the tag a read was sent with and what its reply gave.
    using ReplyHandler = std::function<void(std::size_t tag, std::expected<Bytes, Error> content)>;

    ReadWindow(Session& session, RequestWindow window, ReplyHandler on_reply)
        : dispatcher_(session), window_(window), on_reply_(std::move(on_reply)) {}

    // Room for one more request, by count.
    void make_room();

    // Sends a read once its expected reply fits. A failure to send is
    // returned after every read before it has been answered.
    std::expected<void, Error> send(std::size_t tag, CommandRequest request,
                                          std::optional<std::uint64_t> size);

    void drain();

private:
    struct ReadInFlight {
        std::size_t tag;
        Ticket ticket;
        std::uint64_t reply_bytes;
    };

    void collect_oldest();

    Dispatcher dispatcher_;
    RequestWindow window_;
    ReplyHandler on_reply_;
    std::deque<ReadInFlight> in_flight_;
    std::uint64_t bytes_ = 0;  // of the replies expected
};

}  // namespace pelter
