// The TCP listener: numeric addresses, binding, and one thread per connection.
#pragma once

#include "apps/qvs-devserver/server.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace pelter::devserver {

struct ListenAddress {
    std::string host;  // numeric, without brackets
    std::uint16_t port = 0;
    bool ipv6 = false;
};

// "a.b.c.d:PORT" or "[v6]:PORT".
std::expected<ListenAddress, std::string> parse_listen_address(std::string_view text);

// "127.0.0.1:40123" or "[::1]:40123".
std::string address_text(const ListenAddress& address);

struct Listener {
    int fd = -1;
    ListenAddress bound;  // with the port actually bound
};

std::expected<Listener, std::string> open_listener(const ListenAddress& address);

// Accepts connections for ever, each served on a detached thread of its own.
[[noreturn]] void accept_connections(Server& server, const Listener& listener);

}  // namespace pelter::devserver
