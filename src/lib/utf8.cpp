#include "pelter/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace pelter {
namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Whether the second byte of a sequence is allowed after `lead` (this rules
// out over-long forms, surrogates and code points above U+10FFFF).
bool second_byte_ok(unsigned char lead, unsigned char b) {
    switch (lead) {
        case 0xE0: return b >= 0xA0 && b <= 0xBF;
        case 0xED: return b >= 0x80 && b <= 0x9F;
        case 0xF0: return b >= 0x90 && b <= 0xBF;
        case 0xF4: return b >= 0x80 && b <= 0x8F;
        default: return is_continuation(b);
    }
}

// Sequence length announced by a lead byte; 0 for a byte that cannot lead.
std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

std::string invalid(std::size_t length, std::size_t index) {
    return "invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " +
           std::to_string(index);
}

std::string incomplete(std::size_t index) {
    return "incomplete utf-8 byte sequence from index " + std::to_string(index);
}

}  // namespace

std::expected<void, std::string> check_utf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        // Skip ASCII eight bytes at a time: big messages are mostly ASCII.
        while (i + 8 <= size) {
            std::uint64_t word;
            std::memcpy(&word, bytes + i, 8);
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= size) break;
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        const std::size_t length = sequence_length(lead);
        if (length == 0) return std::unexpected(invalid(1, i));
        for (std::size_t k = 1; k < length; ++k) {
            if (i + k >= size) return std::unexpected(incomplete(i));
            const bool ok = k == 1 ? second_byte_ok(lead, bytes[i + k]) : is_continuation(bytes[i + k]);
            if (!ok) return std::unexpected(invalid(k, i));
        }
        i += length;
    }
    return {};
}

}  // namespace pelter
