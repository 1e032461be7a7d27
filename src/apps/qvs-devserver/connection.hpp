// One client connection: its zero-terminated messages (read through the
// library's framer, within the server's limits), the login state, and the
// replies to each request.
#pragma once

#include "apps/qvs-devserver/server.hpp"

#include <cstdint>
#include <string>

namespace pelter::devserver {

// Serves the connection until the peer closes it, it stays idle too long or
// a write fails; closes `fd`. Never throws.
void serve_connection(Server& server, int fd, const std::string& peer, std::uint64_t number) noexcept;

}  // namespace pelter::devserver
