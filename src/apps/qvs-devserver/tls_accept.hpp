// The start of a connection on a TLS listener: the handshake, bounded, and
// a clear word to a client that speaks plain TCP there.
#pragma once

#include "pelter/stream.hpp"
#include "pelter/tls_stream.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace pelter::devserver {

// The stream of connection `fd` (owned from the call on, closed on failure)
// once its handshake is done by `deadline`. A client whose first byte is no
// TLS handshake record gets a plain error reply before it is closed, so that
// it shows the reason instead of a dropped connection. The error says why
// the connection ends, for the log.
std::expected<std::unique_ptr<Stream>, std::string> accept_tls(const TlsServerContext& context, int fd,
                                                               std::chrono::steady_clock::time_point deadline);

}  // namespace pelter::devserver
