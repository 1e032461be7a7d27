#include "utf8_reference.hpp"

#include <cstdint>

namespace fuzz {
namespace {

std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC0 && lead < 0xE0) return 2;
    if (lead >= 0xE0 && lead < 0xF0) return 3;
    if (lead >= 0xF0 && lead < 0xF8) return 4;
    return 0;  // a continuation byte or never used
}

// Whether the `k` bytes at `bytes` can begin a well-formed sequence of
// `length` bytes: the code points of all completions form one range, which
// must meet the values that this length encodes, outside the surrogates.
bool can_begin_character(const unsigned char* bytes, std::size_t k, std::size_t length) {
    constexpr std::uint32_t lowest[] = {0, 0, 0x80, 0x800, 0x10000};
    constexpr std::uint32_t highest[] = {0, 0, 0x7FF, 0xFFFF, 0x10FFFF};
    constexpr unsigned char lead_bits[] = {0, 0, 0x1F, 0x0F, 0x07};
    std::uint32_t low = bytes[0] & lead_bits[length];
    std::uint32_t high = low;
    for (std::size_t i = 1; i < length; ++i) {
        if (i < k) {
            if ((bytes[i] & 0xC0) != 0x80) return false;
            low = (low << 6) | (bytes[i] & 0x3F);
            high = (high << 6) | (bytes[i] & 0x3F);
        } else {
            low <<= 6;
            high = (high << 6) | 0x3F;
        }
    }
    if (low < lowest[length]) low = lowest[length];
    if (high > highest[length]) high = highest[length];
    if (low > high) return false;
    const bool all_surrogates = low >= 0xD800 && high <= 0xDFFF;
    return !all_surrogates;
}

}  // namespace

std::optional<Utf8Fault> first_utf8_fault(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t length = sequence_length(bytes[pos]);
        if (length == 1) {
            ++pos;
            continue;
        }
        const std::size_t available = text.size() - pos;
        std::size_t good = 0;  // longest prefix that can still begin a character
        if (length > 0)
            while (good < length && good < available && can_begin_character(bytes + pos, good + 1, length)) ++good;
        if (length > 0 && good == length) {
            pos += length;
            continue;
        }
        if (good == 0) return Utf8Fault{pos, 1, false};
        return Utf8Fault{pos, good, good == available};
    }
    return std::nullopt;
}

std::string utf8_fault_text(const Utf8Fault& fault) {
    if (fault.truncated) return "incomplete utf-8 byte sequence from index " + std::to_string(fault.index);
    return "invalid utf-8 sequence of " + std::to_string(fault.length) + " bytes from index " +
           std::to_string(fault.index);
}

}  // namespace fuzz
