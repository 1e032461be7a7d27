/*
 * Escapes text for two uses: terminal_text for lines shown to a person, json_string for JSON
 * values. Both step through the text with decode_at and ask is_hidden_character, so they agree on
 * which characters must not appear raw. They differ on malformed bytes: terminal_text shows each
 * one in hexadecimal, while json_string passes the text through to_utf8_lossy first and relies on
 * getting well-formed UTF-8 back.
 */
#include "apps/pelter/terminal_text.hpp"

#include "pelter/utf8.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>

namespace pelter {

namespace {

// Both ends belong to the range. The search needs the table sorted by `first` and free of
// overlaps.
struct Range {
    char32_t first;
    char32_t last;
};

// Sorted. Besides the controls and the bidirectional controls, Unicode's
// default-ignorable characters (drawn as nothing, and so usable to make two
// names look alike or to hide text) and the line and paragraph separators.
constexpr Range HIDDEN[] = {
    {0x0000, 0x001F}, {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x061C, 0x061C},
    {0x115F, 0x1160}, {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x200B, 0x200F},   {0x2028, 0x202E},
    {0x2060, 0x206F}, {0x3164, 0x3164},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},
    {0xFFF0, 0xFFFB}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
};

struct Decoded {
    char32_t code_point;
    // Bytes the sequence takes up, 1 to 4; callers move on by this much.
    std::size_t length;
};

// The well-formed UTF-8 sequence at `pos`: no over-long forms, no surrogates,
// nothing above U+10FFFF. Absent when the bytes there are not one.
std::optional<Decoded> decode_at(std::string_view text, std::size_t pos) {
    // char may be signed, and then bytes from 0x80 up would compare as negative numbers.
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    // Reads a byte at once, so `pos` must lie inside the text.
    const unsigned char lead = byte(pos);
    if (lead < 0x80) return Decoded{lead, 1};
    std::size_t length = 0;
    char32_t code_point = 0;
    char32_t smallest = 0;
    // Starts at 0xC2 because 0xC0 and 0xC1 could only begin over-long forms. A continuation byte
    // in the lead position matches no branch and is refused.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code_point = lead & 0x1F, smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code_point = lead & 0x0F, smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code_point = lead & 0x07, smallest = 0x10000;
    } else {
        return std::nullopt;
    }
    // Subtracting from the size cannot wrap, as `pos` is inside the text; it also keeps the loop
    // below from reading past the end.
    if (text.size() - pos < length) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(pos + k) & 0xC0) != 0x80) return std::nullopt;
        // Each continuation byte adds six bits: E2 80 8B starts as 0x2, becomes 0x80 and then
        // 0x200B.
        code_point = (code_point << 6) | (byte(pos + k) & 0x3F);
    }
    // `smallest` catches over-long forms: E0 80 80 gives 0, below 0x800. The upper limit catches
    // F4 90 80 80, which gives 0x110000.
    if (code_point < smallest || code_point > 0x10FFFF) return std::nullopt;
    if (code_point >= 0xD800 && code_point <= 0xDFFF) return std::nullopt;
    return Decoded{code_point, length};
}

// `value` as `digits` lower-case hexadecimal digits after `prefix`.
void append_hex(std::string& out, std::string_view prefix, char32_t value, int digits) {
    constexpr char HEX[] = "0123456789abcdef";
    out += prefix;
    // Goes from the highest digit down: with two digits the shifts are 4 and 0, so 0x1B gives 1b.
    // Bits above the asked digits are dropped.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += HEX[(value >> shift) & 0xF];
}

void append_ascii_escaped(std::string& out, unsigned char byte) {
    switch (byte) {
        // The backslash is doubled so that a real backslash followed by n can be told from an
        // escaped newline.
        case '\\': out += "\\\\"; break;
        case 0x1B: out += "\\e"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default:
            if (byte < 0x20 || byte == 0x7F) {
                append_hex(out, "\\x", byte, 2);
            } else {
                out += static_cast<char>(byte);
            }
    }
}

void append_json_utf16(std::string& out, char32_t code_point) {
    if (code_point < 0x10000) return append_hex(out, "\\u", code_point, 4);
    const char32_t offset = code_point - 0x10000;
    append_hex(out, "\\u", 0xD800 + (offset >> 10), 4);
    append_hex(out, "\\u", 0xDC00 + (offset & 0x3FF), 4);
}

}  // namespace

bool is_hidden_character(char32_t c) {
    // Finds the first range that starts after `c`; only the one before it can hold `c`. For U+200D
    // that is 0x200B to 0x200F, so the answer is true.
    const Range* after = std::ranges::upper_bound(HIDDEN, c, {}, &Range::first);
    return after != std::begin(HIDDEN) && c <= (after - 1)->last;
}

std::string terminal_text(std::string_view text) {
    std::string out;
    // Only a starting size: escapes make the text longer, and the string then grows.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte < 0x80) {
            append_ascii_escaped(out, byte);
            ++pos;
            continue;
        }
        const std::optional<Decoded> decoded = decode_at(text, pos);
        if (!decoded) {
            // One byte at a time: the next one may begin a valid sequence.
            append_hex(out, "\\x", byte, 2);
            ++pos;
            continue;
        }
        const std::string_view sequence = text.substr(pos, decoded->length);
        // ASCII was dealt with above, so these are the controls 0x80 to 0x9F. They are shown as
        // their bytes: U+0085 becomes \xc2\x85.
        if (decoded->code_point <= 0x9F) {
            for (char c : sequence) append_hex(out, "\\x", static_cast<unsigned char>(c), 2);
        } else if (is_hidden_character(decoded->code_point)) {
            // The small u has four digits and the capital U eight, so a reader can see where the
            // escape ends.
            if (decoded->code_point < 0x10000) {
                append_hex(out, "\\u", decoded->code_point, 4);
            } else {
                append_hex(out, "\\U", decoded->code_point, 8);
            }
        } else {
            out += sequence;
        }
        pos += decoded->length;
    }
    return out;
}

std::string json_string(std::string_view text) {
    const std::string valid = to_utf8_lossy(text);
    std::string out = "\"";
    out.reserve(valid.size() + 2);
    for (std::size_t pos = 0; pos < valid.size();) {
        const Decoded decoded = *decode_at(valid, pos);  // valid by construction
        switch (decoded.code_point) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // This also covers the control characters without a short form above, which JSON
                // does not allow raw in a string; the table's first range is needed for valid
                // output.
                if (is_hidden_character(decoded.code_point)) {
                    append_json_utf16(out, decoded.code_point);
                } else {
                    out += valid.substr(pos, decoded.length);
                }
        }
        pos += decoded.length;
    }
    return out + "\"";
}

}  // namespace pelter
