#include "pelter/text.hpp"

#include "pelter/utf8.hpp"

#include <cstdint>
#include <utility>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace pelter {
namespace {

int digit_value(char c, int base) {
    int value = -1;
    if (c >= '0' && c <= '9') value = c - '0';
    else if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
    return value < base ? value : -1;
}

// The character of "#NN" or "#xHH" (the text between "&" and ";"), if it is one.
std::optional<char32_t> character_reference(std::string_view body) {
    if (!body.starts_with('#')) return std::nullopt;
    body.remove_prefix(1);
    const int base = body.starts_with('x') ? 16 : 10;
    if (base == 16) body.remove_prefix(1);
    if (body.empty()) return std::nullopt;
    std::uint32_t code = 0;
    for (const char c : body) {
        const int digit = digit_value(c, base);
        if (digit < 0) return std::nullopt;
        code = code * base + static_cast<std::uint32_t>(digit);
        if (code > 0x10FFFF) return std::nullopt;  // also keeps the sum from overflowing
    }
    if (code == 0 || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    return static_cast<char32_t>(code);
}

// Decodes the entity or reference whose text between "&" and ";" is `body`;
// false when it is none, and then nothing is appended.
bool append_entity(std::string_view body, std::string& out) {
    static constexpr std::pair<std::string_view, char> NAMED[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& [name, c] : NAMED) {
        if (body == name) {
            out += c;
            return true;
        }
    }
    const auto code = character_reference(body);
    if (!code) return false;
    append_utf8(*code, out);
    return true;
}

// Byte length of the white-space character that starts at `text[i]`, or 0.
std::size_t white_space_at(std::string_view text, std::size_t i) {
    const auto b = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
    const unsigned lead = b(0);
    if (lead < 0x80) return is_white_space(lead) ? 1 : 0;
    if (lead == 0xC2) return (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
    if (lead >= 0xE1 && lead <= 0xE3 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80) {
        const char32_t c = ((lead & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        return is_white_space(c) ? 3 : 0;
    }
    return 0;
}

// Byte length of the white-space character that ends just before `end`, or 0.
std::size_t white_space_before(std::string_view text, std::size_t end) {
    // Every white-space character is at most three bytes long.
    for (std::size_t length = 1; length <= 3 && length <= end; ++length) {
        const std::size_t start = end - length;
        const auto lead = static_cast<unsigned char>(text[start]);
        if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        return white_space_at(text, start) == length ? length : 0;
    }
    return 0;
}

}  // namespace

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass gives the same text as the five replacements in order: "&" is
    // replaced first, so the entities of the later steps are never re-escaped.
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string cli_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

std::string unescape_result(std::string_view text) {
    // Longer than any reference worth reading ("&#x0010FFFF;" with a few
    // leading zeros); a ";" further away belongs to something else.
    constexpr std::size_t MAX_ENTITY_BODY = 16;
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t amp = text.find('&', pos);
        if (amp == std::string_view::npos) break;
        out.append(text, pos, amp - pos);
        const std::size_t semicolon = text.substr(0, amp + 2 + MAX_ENTITY_BODY).find(';', amp + 1);
        if (semicolon != std::string_view::npos && append_entity(text.substr(amp + 1, semicolon - amp - 1), out)) {
            pos = semicolon + 1;
        } else {
            out += '&';
            pos = amp + 1;
        }
    }
    if (pos < text.size()) out.append(text, pos);
    return out;
}

std::size_t find_unquoted(std::string_view text, std::string_view what, std::size_t from) {
    bool quoted = false;
    for (std::size_t i = from; i < text.size(); ++i) {
        if (quoted) {
            if (text[i] == '\\') ++i;
            else if (text[i] == '"') quoted = false;
            continue;
        }
        if (text.substr(i).starts_with(what)) return i;
        if (text[i] == '"') quoted = true;
    }
    return std::string_view::npos;
}

std::optional<std::string> field_value(std::string_view text, std::string_view key) {
    const std::size_t hit = find_unquoted(text, key);
    if (hit == std::string_view::npos) return std::nullopt;
    std::string_view value = text.substr(hit + key.size());
    value = value.substr(0, find_unquoted(value, ";"));
    return std::string(trim(value));
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view text) {
    std::size_t start = 0;
    while (const std::size_t length = white_space_at(text, start)) start += length;
    std::size_t end = text.size();
    while (end > start) {
        const std::size_t length = white_space_before(text, end);
        if (length == 0) break;
        end -= length;
    }
    return text.substr(start, end - start);
}

std::string to_lower(std::string_view text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale gives the language-neutral full mapping.
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

}  // namespace pelter
