// Turning a connection away with a reason the client can show: an error
// reply without a request id, which a client takes as why the connection
// ends. On a TLS listener the reply is sent inside TLS, after the handshake,
// since a client that gets plain bytes there can only report that the peer
// does not speak TLS.
#pragma once

#include "apps/qvs-devserver/server.hpp"

#include <string>
#include <string_view>

namespace pelter::devserver {

// The handshake of a refused TLS connection must end within this time.
inline constexpr std::chrono::seconds REFUSAL_HANDSHAKE_TIME{5};
// TLS refusals in progress at once, each on a thread of its own; a further
// refused connection is closed without a word.
inline constexpr int MAX_TLS_REFUSALS = 16;

// Sends `reason` and closes `fd`, which it owns from the call on. Never
// waits on the client: a TLS refusal runs on a detached thread.
void refuse_connection(Server& server, int fd, std::string_view reason, const std::string& label);

}  // namespace pelter::devserver
