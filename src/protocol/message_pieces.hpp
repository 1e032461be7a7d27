// Writing one message in several writes, for a sender that makes the
// message as it goes (a store read from its file piece by piece), and
// reading one in several reads, for a receiver that takes it as it comes (a
// read's reply written into its file piece by piece).
#pragma once

#include "pelter/error.hpp"
#include "pelter/session.hpp"

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace pelter {

class ReadReplyReceiver;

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

// Offered the start of a message still arriving (its bytes so far), gives
// the receiver that takes the rest of it as it comes, or none: the message
// is then read whole.
using ReceiverChoice = std::function<ReadReplyReceiver*(std::string_view start)>;

// receive_message, except that a message `choose` gives a receiver for is
// read straight into it, a piece at a time, within the same deadline and
// size limit; what it returns is the receiver's text of the message.
std::expected<std::string, Error> receive_message(Session& session, Deadline deadline, const ReceiverChoice& choose);

}  // namespace pelter
