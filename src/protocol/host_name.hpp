// Servers given by name: which texts are host names, and the addresses a
// name stands for.
#pragma once

#include "address.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace pelter {

// A host name as RFC 1123 has it: dot-separated labels of letters, digits and
// hyphens, each 1 to 63 characters and neither starting nor ending with a
// hyphen, 253 characters at most, one final dot allowed. A name whose last
// label is all digits is not one ("127.0.0.256"), and neither is any text the
// system's resolver would take for an IPv4 address in an old short form
// ("127.1", "0x7f.0.0.1"): a numeric address is only ever what
// parse_socket_address accepts.
bool is_host_name(std::string_view text);

// The addresses of `name` for TCP on `port`, IPv6 and IPv4, in the order the
// resolver prefers them, each once. The error is the resolver's reason.
std::expected<std::vector<SocketAddress>, std::string> resolve_host(const std::string& name, std::uint16_t port);

}  // namespace pelter
