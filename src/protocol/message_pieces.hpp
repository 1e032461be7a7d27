// Writing one message in several writes, for a sender that makes the
// message as it goes (a store read from its file piece by piece).
#pragma once

#include "pelter/error.hpp"
#include "pelter/session.hpp"

#include <span>
#include <string_view>

namespace pelter {

// Writes `parts` as the next bytes of the message being sent, with the
// session's stall limit, handing what arrives meanwhile to `arrived` (as
// send_message does); a failure breaks the session as send_message's do.
std::expected<void, Error> write_message_piece(Session& session, std::span<const std::string_view> parts,
                                               const MessageSink& arrived);

// Ends a message that cannot be finished: the session is broken with `why`
// (a message cut short leaves the stream unframed) and the connection's
// sending side is shut, so the peer drops what it has of the message. What
// the peer had already sent can still be read.
void give_up_message(Session& session, Error why);

}  // namespace pelter
