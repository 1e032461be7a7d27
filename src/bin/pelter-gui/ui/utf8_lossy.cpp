/*
 * Walks the bytes once from the front, copying well-formed sequences and writing a replacement
 * character for each ill-formed stretch. The sign of sequence_length's result gives the verdict
 * and its size the step; it is never zero, so the walk always moves on and ends.
 */
#include "utf8_lossy.hpp"

#include <cstdint>

namespace pelter::ui {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Length of the well-formed sequence at bytes[i], or, when it is not
// well-formed, minus the length of its maximal ill-formed prefix.
int sequence_length(std::string_view bytes, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
    const std::uint8_t lead = byte(i);
    if (lead < 0x80) return 1;
    int length = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // A smaller second byte would be an overlong form of a shorter sequence; F0 is narrowed
        // below for the same reason.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return -1;
    }
    for (int k = 1; k < length; ++k) {
        if (i + k >= bytes.size()) return -k;
        const std::uint8_t b = byte(i + k);
        // For E2 82 41 this returns -2 at the third byte, so 41 is examined afresh and kept as a
        // letter.
        if (b < low || b > high) return -k;
        low = 0x80;
        high = 0xBF;
    }
    return length;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const int length = sequence_length(bytes, i);
        if (length > 0) {
            text.append(bytes.substr(i, static_cast<std::size_t>(length)));
            i += static_cast<std::size_t>(length);
        } else {
            text.append(REPLACEMENT);
            i += static_cast<std::size_t>(-length);
        }
    }
    return text;
}

}  // namespace pelter::ui
