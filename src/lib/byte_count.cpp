/*
 * Reads byte counts with an optional K, M or G suffix in powers of 1024, and prints sizes with one
 * decimal in the same steps.
 */
#include "pelter/byte_count.hpp"

#include <array>
#include <charconv>
#include <cstdio>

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
    // The whole text must be digits: "1.5M" stops at the dot and is refused, as is a lone "K".
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    // Checked before shifting, which would silently drop the high bits; with G the largest count
    // is 2^34 - 1.
    if (count > (UINT64_MAX >> shift)) return std::nullopt;
    return count << shift;
}

std::string byte_size_text(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    // TiB is the last unit, so 2^50 bytes print as "1024.0 TiB".
    static constexpr std::array<const char*, 4> units{"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // 1023.95 KiB would print as "1024.0 KiB": such a value moves up a unit.
    while (unit + 1 < units.size() && value >= 1023.95) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

}  // namespace pelter
