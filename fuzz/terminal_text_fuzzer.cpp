// terminal_text and json_string, pelter's two ways of printing what a server
// sent: any bytes in, and out comes valid UTF-8 without a control byte, C1
// control, bidirectional control or invisible character, from which the
// original reads back exactly (terminal_text: the bytes themselves; JSON: the
// text with each ill-formed sequence as U+FFFD). Both decoders here are the
// target's own, written from the documented escapes.
#include "fuzz_check.hpp"
#include "utf8_reference.hpp"

#include "pelter/utf8.hpp"
#include "apps/pelter/terminal_text.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Characters that must never reach the terminal raw, listed independently of
// the unit's own table.
bool must_be_escaped(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    if (c >= 0x202A && c <= 0x202E) return true;    // embeddings and overrides
    if (c >= 0x2066 && c <= 0x2069) return true;    // isolates
    if (c >= 0x200B && c <= 0x200F) return true;    // zero-width characters, LRM, RLM
    if (c >= 0xE0000 && c <= 0xE007F) return true;  // tags
    return c == 0x061C || c == 0x2028 || c == 0x2029 || c == 0x2060 || c == 0xFEFF || c == 0x00AD;
}

struct CodePoint {
    char32_t value;
    std::size_t length;
};

// The code point at `pos` of text known to be valid UTF-8.
CodePoint code_point_at(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t value = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) value = (value << 6) | (text[pos + k] & 0x3F);
    return {value, length};
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// `digits` hexadecimal digits at `pos`, or absent.
std::optional<char32_t> hex_at(std::string_view text, std::size_t pos, std::size_t digits) {
    if (text.size() - pos < digits) return std::nullopt;
    char32_t value = 0;
    for (std::size_t k = 0; k < digits; ++k) {
        const char c = text[pos + k];
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return std::nullopt;  // the escapes use lower case only
        value = value * 16 + static_cast<char32_t>(digit);
    }
    return value;
}

// What terminal_text documents, read backwards; absent for an escape it never writes.
std::optional<std::string> read_terminal_text(std::string_view shown) {
    std::string out;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] != '\\') {
            out += shown[i];
            continue;
        }
        if (++i == shown.size()) return std::nullopt;
        switch (shown[i]) {
            case '\\': out += '\\'; break;
            case 'e': out += '\x1b'; break;
            case 't': out += '\t'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 'x':
            case 'u':
            case 'U': {
                const std::size_t digits = shown[i] == 'x' ? 2 : shown[i] == 'u' ? 4 : 8;
                const auto value = hex_at(shown, i + 1, digits);
                if (!value) return std::nullopt;
                if (shown[i] == 'x') {
                    out += static_cast<char>(*value);
                } else {
                    if (*value > 0x10FFFF || (*value >= 0xD800 && *value <= 0xDFFF)) return std::nullopt;
                    append_utf8(out, *value);
                }
                i += digits;
                break;
            }
            default: return std::nullopt;
        }
    }
    return out;
}

// A JSON string literal read as RFC 8259 says; absent when it is not one.
std::optional<std::string> read_json_string(std::string_view literal) {
    if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') return std::nullopt;
    const std::string_view body = literal.substr(1, literal.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const auto c = static_cast<unsigned char>(body[i]);
        if (c == '"' || c < 0x20) return std::nullopt;
        if (c != '\\') {
            out += body[i];
            continue;
        }
        if (++i == body.size()) return std::nullopt;
        switch (body[i]) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto unit = hex_at(body, i + 1, 4);
                if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return std::nullopt;
                i += 4;
                char32_t value = *unit;
                if (*unit >= 0xD800 && *unit <= 0xDBFF) {  // needs its low half next
                    if (body.substr(i + 1, 2) != "\\u") return std::nullopt;
                    auto low = hex_at(body, i + 3, 4);
                    if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
                    value = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
                    i += 6;
                }
                append_utf8(out, value);
                break;
            }
            default: return std::nullopt;
        }
    }
    return out;
}

// Valid UTF-8 with no control byte and no character that must be escaped.
void check_safe(std::string_view shown) {
    FUZZ_CHECK(!fuzz::first_utf8_fault(shown));
    for (std::size_t pos = 0; pos < shown.size();) {
        const CodePoint c = code_point_at(shown, pos);
        FUZZ_CHECK(!must_be_escaped(c.value));
        FUZZ_CHECK(!pelter::is_hidden_character(c.value));
        pos += c.length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::string shown = pelter::terminal_text(text);
    check_safe(shown);
    const std::optional<std::string> back = read_terminal_text(shown);
    FUZZ_CHECK(back && *back == text);

    const std::string json = pelter::json_string(text);
    check_safe(json);
    const std::optional<std::string> value = read_json_string(json);
    FUZZ_CHECK(value && *value == pelter::to_utf8_lossy(text));

    // Text with nothing to hide is shown as it is.
    bool plain = !fuzz::first_utf8_fault(text) && text.find('\\') == std::string_view::npos;
    for (std::size_t pos = 0; plain && pos < text.size();) {
        const CodePoint c = code_point_at(text, pos);
        plain = !pelter::is_hidden_character(c.value);
        FUZZ_CHECK(pelter::is_hidden_character(c.value) || !must_be_escaped(c.value));
        pos += c.length;
    }
    FUZZ_CHECK(!plain || shown == text);
    return 0;
}
