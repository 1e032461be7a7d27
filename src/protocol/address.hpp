// The server addresses a session connects to, and how they are shown.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelter {

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family() const { return storage.ss_family; }
};

// host: numeric IPv4 (no leading zeros) or bracketed IPv6 with optional %scope.
std::optional<SocketAddress> parse_socket_address(std::string_view host, std::uint16_t port);

// a.b.c.d:port, or [addr%scope]:port with the scope only when it is not 0.
std::string address_text(const SocketAddress& address);

}  // namespace pelter
