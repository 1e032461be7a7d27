// Matching of replies to requests (shared by the session and command units).
#pragma once

#include "pelter/session.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelter {

// How many messages a reply loop reads, while it waits for the reply to its
// request, before it gives up on a server that never sends it: `exchange`
// (the opening and the login), and a command's result and response, which
// a busy server may precede with more of other requests' messages.
struct ReplyLimits {
    int exchange_messages;
    int command_messages;
};
inline constexpr ReplyLimits REPLY_LIMITS{.exchange_messages = 200, .command_messages = 1000};

// The literal pieces of a template around its "{}" placeholders: n holes give
// n + 1 pieces.
std::vector<std::string_view> template_pieces(std::string_view pattern);

// "server error: " and the error text the server answered with.
Error refused_error(std::string server_text);

// The wait for the final reply to `id`, after its request has gone out. A
// connection refusal (an error response without any request id) seen on
// the way is kept in `refusal`, when given.
std::expected<std::string, Error> await_reply(Session& session, std::string_view id,
                                              std::optional<std::string>* refusal);

}  // namespace pelter
