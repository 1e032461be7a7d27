/*
 * Opens numeric TCP listen addresses and turns each accepted connection into a detached thread or
 * a refusal. An address is parsed and checked first, then bound, and the resulting listener is
 * handed to the accept loop, which stays on its caller's thread. That loop numbers each connection
 * and takes a slot for its client address before starting a thread. The slots in the server are
 * shared by these threads, so each slot taken is given back once, either when serving ends or when
 * no thread could be started.
 */
#include "pelter/error.hpp"
#include "apps/qvs-devserver/listener.hpp"

#include "apps/qvs-devserver/connection.hpp"
#include "apps/qvs-devserver/connection_refusal.hpp"
#include "apps/qvs-devserver/request_log.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace pelter::devserver {
namespace {

// Sockets accepted here block, so without this limit a client that stops reading could hold its
// thread in a send, and with it a slot, without end.
constexpr int SEND_TIMEOUT_SECONDS = 60;

// Storage large enough for either family, passed to the socket calls as `any`; sa_family tells
// whether v4 or v6 is the one to read.
union SocketAddress {
    sockaddr any;
    sockaddr_in v4;
    sockaddr_in6 v6;
    sockaddr_storage storage;
};

std::string peer_text(const SocketAddress& address) {
    char host[INET6_ADDRSTRLEN] = {};
    if (address.any.sa_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &address.v6.sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(address.v6.sin6_port));
    }
    ::inet_ntop(AF_INET, &address.v4.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(address.v4.sin_port));
}

std::string label_of(std::uint64_t number) { return "[conn " + std::to_string(number) + "]"; }

SlotLimits slot_limits(const ServerOptions& options) {
    return {options.max_connections, options.max_connections_per_address};
}

void refuse(Server& server, int fd, std::uint64_t number, const std::string& address, SlotRefusal why) {
    const std::string label = label_of(number);
    const std::string_view reason = refusal_text(why);
    // The address is worth a look when one host is at its limit.
    log_line(label + " refused: " + std::string(reason) +
             (why == SlotRefusal::AddressFull ? " (" + address + ")" : std::string()));
    refuse_connection(server, fd, reason, label);
}

// Serves the connection on a thread of its own if there is a slot for it.
void serve_or_refuse(Server& server, int fd, std::uint64_t number, std::string peer) {
    // Taken before `peer` is moved into the thread's lambda. The lambda copies `address` because
    // the catch below still needs it.
    std::string address = client_address(peer);
    if (const auto refused = take_slot(server.slots, address, slot_limits(server.options)))
        return refuse(server, fd, number, address, *refused);
    // The std::thread constructor throws system_error when the system cannot start another thread.
    // The lambda has not run then, so its slot must be given back here.
    try {
        std::thread([&server, fd, number, peer = std::move(peer), address] {
            serve_connection(server, fd, peer, number);
            give_back_slot(server.slots, address);
        }).detach();
    } catch (const std::system_error& error) {
        give_back_slot(server.slots, address);
        log_line(label_of(number) + " refused: " + error.what());
        refuse_connection(server, fd, "too many connections", label_of(number));
    }
}

}  // namespace

std::expected<ListenAddress, std::string> parse_listen_address(std::string_view text) {
    ListenAddress address;
    std::string_view port_text;
    if (text.starts_with('[')) {
        // "[::1]:8080" has its bracket at 4 and a colon at 5, giving host "::1" and port text
        // "8080"; "[::1]" alone ends at the bracket and is refused.
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::unexpected("bad address " + std::string(text));
        address.host = text.substr(1, close - 1);
        address.ipv6 = true;
        port_text = text.substr(close + 2);
    } else {
        // An IPv6 address without brackets, such as "::1:80", splits into "::1" and "80" but then
        // fails the IPv4 check below.
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::unexpected("bad address " + std::string(text));
        address.host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    // Only the verdict matters, the bytes are dropped: open_listener converts the host again
    // without checking, relying on this.
    unsigned char probe[sizeof(in6_addr)];
    if (::inet_pton(address.ipv6 ? AF_INET6 : AF_INET, address.host.c_str(), probe) != 1)
        return std::unexpected("bad address " + std::string(text) + " (numeric addresses only)");
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // Comparing `end` refuses trailing text as in "80x", and 70000 fits an unsigned but not a
    // port. Port 0 passes and lets the kernel choose one.
    if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535)
        return std::unexpected("bad port in " + std::string(text));
    address.port = static_cast<std::uint16_t>(port);
    return address;
}

std::string address_text(const ListenAddress& address) {
    const std::string port = std::to_string(address.port);
    return address.ipv6 ? "[" + address.host + "]:" + port : address.host + ":" + port;
}

std::expected<Listener, std::string> open_listener(const ListenAddress& address) {
    SocketAddress socket_address{};
    socklen_t length = 0;
    if (address.ipv6) {
        socket_address.v6.sin6_family = AF_INET6;
        socket_address.v6.sin6_port = htons(address.port);
        ::inet_pton(AF_INET6, address.host.c_str(), &socket_address.v6.sin6_addr);
        length = sizeof(sockaddr_in6);
    } else {
        socket_address.v4.sin_family = AF_INET;
        socket_address.v4.sin_port = htons(address.port);
        ::inet_pton(AF_INET, address.host.c_str(), &socket_address.v4.sin_addr);
        length = sizeof(sockaddr_in);
    }
    const int fd = ::socket(address.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected("socket: " + os_error_text(errno));
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Keeps IPv4 traffic off this socket, so an IPv4 listener can use the same port beside it.
    if (address.ipv6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(fd, &socket_address.any, length) != 0 || ::listen(fd, 128) != 0) {
        // Saved first, as close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return std::unexpected("listen on " + address_text(address) + ": " + os_error_text(error));
    }
    // Reads the address back because a requested port 0 has become a real one by now. The caller
    // owns the returned descriptor.
    socklen_t bound_length = sizeof socket_address;
    ::getsockname(fd, &socket_address.any, &bound_length);
    Listener listener{fd, address};
    listener.bound.port = ntohs(address.ipv6 ? socket_address.v6.sin6_port : socket_address.v4.sin_port);
    return listener;
}

void accept_connections(Server& server, const Listener& listener) {
    while (true) {
        SocketAddress peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(listener.fd, &peer.any, &length, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EINTR && errno != ECONNABORTED) {
                log_line("accept: " + os_error_text(errno));
                ::usleep(100'000);  // out of descriptors: let connections end first
            }
            continue;
        }
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // replies are small and awaited
        const timeval send_timeout{SEND_TIMEOUT_SECONDS, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
        // Refused connections use up a number too, so their log lines stay distinct.
        serve_or_refuse(server, fd, server.next_connection++, peer_text(peer));
    }
}

}  // namespace pelter::devserver
