// Connecting to a host name with several addresses: the attempts overlap,
// as clients that implement Happy Eyeballs (RFC 8305) do, so that a dead
// first address (an IPv6 address published but broken, say) costs a short
// delay instead of the whole connect time-out.
#pragma once

#include "address.hpp"
#include "pelter/error.hpp"

#include <chrono>
#include <expected>
#include <vector>

namespace pelter {

// How long an attempt has to itself before the next address is tried
// beside it (the delay RFC 8305 recommends).
inline constexpr std::chrono::milliseconds NEXT_ADDRESS_DELAY{250};

// The addresses in the order they are tried: the resolver's first, then
// the families taking turns, each in the resolver's order (6, 4, 6, 4, ...
// when the first is IPv6), so that a family that is broken throughout
// costs one delay per turn rather than one per address.
std::vector<SocketAddress> interleave_families(const std::vector<SocketAddress>& addresses);

// A blocking TCP socket connected to one of `addresses` within `limit`
// (zero: no limit). The attempts start in interleaved order, each
// `next_delay` after the one before, or at once when every attempt under
// way has failed; the first to connect wins and the others are closed. The
// error names every address and what became of it ("connection timed out",
// the system's reason, or "not tried, connect time-out spent"), joined by
// "; "; for a single address it is that address's error alone.
std::expected<int, Error> connect_racing(const std::vector<SocketAddress>& addresses, std::chrono::milliseconds limit,
                                         std::chrono::milliseconds next_delay = NEXT_ADDRESS_DELAY);

}  // namespace pelter
