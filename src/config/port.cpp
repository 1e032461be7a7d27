/*
 * Turns typed text into a port number digit by digit; zero and leading zeros are accepted.
 */
#include "config/port.hpp"

namespace pelter {

std::optional<std::uint16_t> parse_port(std::string_view text) {
    // Just one plus is dropped, so "+" and "++80" both give nothing.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;  // also keeps long digit runs from overflowing
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace pelter
