/*
 * Judges by spelling alone whether a text is a host name, and asks the system's resolver for the
 * addresses behind a name. The two public functions do not call each other: is_host_name does no
 * lookup, and resolve_host passes its name on unchecked and waits for the resolver. Addresses are
 * copied out of the resolver's list, so the result outlives it.
 */
#include "host_name.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace pelter {
namespace {

constexpr std::size_t MAX_NAME = 253;
constexpr std::size_t MAX_LABEL = 63;

bool is_letter_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_label(std::string_view label) {
    if (label.empty() || label.size() > MAX_LABEL) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    return std::ranges::all_of(label, [](char c) { return is_letter_or_digit(c) || c == '-'; });
}

// True for an empty label too; is_host_name has already refused those through is_label.
bool is_all_digits(std::string_view label) {
    return std::ranges::all_of(label, [](char c) { return c >= '0' && c <= '9'; });
}

// Compares raw bytes, port included; `length` bounds them, so storage beyond it does not count.
bool same_address(const SocketAddress& a, const SocketAddress& b) {
    return a.length == b.length && std::memcmp(&a.storage, &b.storage, a.length) == 0;
}

}  // namespace

bool is_host_name(std::string_view text) {
    // Only one dot goes: "a.." becomes "a.", whose empty last label is refused below.
    if (text.ends_with('.')) text.remove_suffix(1);
    if (text.empty() || text.size() > MAX_NAME) return false;
    std::string_view last;
    for (std::string_view rest = text;;) {
        const std::size_t dot = rest.find('.');
        last = rest.substr(0, dot);
        if (!is_label(last)) return false;
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    if (is_all_digits(last)) return false;
    in_addr unused{};
    return inet_aton(std::string(text).c_str(), &unused) == 0;
}

std::expected<std::vector<SocketAddress>, std::string> resolve_host(const std::string& name, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver may list an address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // No AI_ADDRCONFIG: it would hide a name on the loopback (::1 only) from a
    // machine without a global IPv6 address.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int error = getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
    if (error != 0) return std::unexpected(std::string(gai_strerror(error)));
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, freeaddrinfo);
    std::vector<SocketAddress> addresses;
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
        SocketAddress address;
        std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
        address.length = entry->ai_addrlen;
        // The first of equal addresses stays, which keeps the resolver's order.
        if (std::ranges::none_of(addresses, [&](const auto& known) { return same_address(known, address); }))
            addresses.push_back(address);
    }
    if (addresses.empty()) return std::unexpected(std::string("no IPv4 or IPv6 address"));
    return addresses;
}

}  // namespace pelter
