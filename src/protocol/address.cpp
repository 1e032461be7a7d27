/*
 * Converts between a server address as text and the binary socket address the system calls take.
 * Parsing picks the family by the brackets alone: bracketed text must be IPv6, anything else must
 * be dotted IPv4, and no name is ever looked up. Text that doesn't fit gives an empty optional,
 * never a partly filled address. The way back reads the family stored while parsing to choose the
 * layout.
 */
#include "address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>

namespace pelter {
namespace {

// Dotted-decimal IPv4: four numbers 0..255, no leading zeros, nothing else.
std::optional<in_addr> parse_ipv4(std::string_view text) {
    std::uint32_t value = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (text.empty() || text.front() != '.') return std::nullopt;
            text.remove_prefix(1);
        }
        // Counting goes up to four digits so that a number too long is seen and refused here; the
        // three that pass can't overflow the conversion below.
        std::size_t digits = 0;
        while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9') ++digits;
        if (digits == 0 || digits > 3 || (digits > 1 && text[0] == '0')) return std::nullopt;
        unsigned number = 0;
        std::from_chars(text.data(), text.data() + digits, number);
        if (number > 255) return std::nullopt;
        value = (value << 8) | number;
        text.remove_prefix(digits);
    }
    if (!text.empty()) return std::nullopt;
    in_addr address{};
    address.s_addr = htonl(value);
    return address;
}

std::optional<std::uint32_t> parse_scope(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (const char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t scope = 0;
    // With digits alone let through, the error left to catch is a value above 4294967295.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), scope);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return scope;
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view host, std::uint16_t port) {
    SocketAddress address;
    // Matching both brackets takes two characters, so the size minus 2 can't wrap; "[]" leaves an
    // empty text, refused below.
    if (host.starts_with('[') && host.ends_with(']')) {
        std::string_view inner = host.substr(1, host.size() - 2);
        std::uint32_t scope = 0;
        if (const std::size_t percent = inner.find('%'); percent != std::string_view::npos) {
            const auto parsed = parse_scope(inner.substr(percent + 1));
            if (!parsed) return std::nullopt;
            scope = *parsed;
            inner = inner.substr(0, percent);
        }
        // inet_pton wants a terminated text; an address is short.
        if (inner.empty() || inner.size() > INET6_ADDRSTRLEN) return std::nullopt;
        const std::string text(inner);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
        if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) != 1) return std::nullopt;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        // Kept in host order, unlike the port.
        v6->sin6_scope_id = scope;
        address.length = sizeof(sockaddr_in6);
        return address;
    }
    const auto v4_address = parse_ipv4(host);
    if (!v4_address) return std::nullopt;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    v4->sin_addr = *v4_address;
    address.length = sizeof(sockaddr_in);
    return address;
}

// Any family but AF_INET is read as IPv6, so a default-constructed address shows as "[::]:0".
std::string address_text(const SocketAddress& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.family() == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address.storage);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
    }
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    std::string out = "[" + std::string(text);
    if (v6->sin6_scope_id != 0) out += "%" + std::to_string(v6->sin6_scope_id);
    return out + "]:" + std::to_string(ntohs(v6->sin6_port));
}

}  // namespace pelter
