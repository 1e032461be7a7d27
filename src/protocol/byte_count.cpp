/*
 * Reads a decimal count with an optional K, M or G suffix as bytes, so "4K" gives 4 << 10 = 4096.
 */
#include "pelter/byte_count.hpp"

#include <charconv>

namespace pelter {

std::optional<std::uint64_t> parse_byte_count(std::string_view text) {
    unsigned shift = 0;
    if (!text.empty()) {
        switch (text.back()) {
            case 'K': shift = 10; break;
            case 'M': shift = 20; break;
            case 'G': shift = 30; break;
            default: break;
        }
        if (shift != 0) text.remove_suffix(1);
    }
    std::uint64_t count = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    // The shift would lose high bits: with G the largest count let through is 2^34 - 1.
    if (count > (UINT64_MAX >> shift)) return std::nullopt;
    return count << shift;
}

}  // namespace pelter
