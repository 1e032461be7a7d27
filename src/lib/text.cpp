#include "pelter/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace pelter {
namespace {

// Appends `text` to `out`, replacing every `from` with `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t hit = text.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(text, pos, hit - pos);
        out.append(to);
        pos = hit + from.size();
    }
    out.append(text, pos);
    return out;
}

// Byte length of the white-space character that starts at `text[i]`, or 0.
std::size_t white_space_at(std::string_view text, std::size_t i) {
    const auto b = [&](std::size_t k) {
        return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
    };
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
    return replace_all(replace_all(text, "&quot;", "\""), "&amp;", "&");
}

std::optional<std::string> field_value(std::string_view text, std::string_view key) {
    const std::size_t hit = text.find(key);
    if (hit == std::string_view::npos) return std::nullopt;
    std::string_view value = text.substr(hit + key.size());
    value = value.substr(0, value.find(';'));
    return std::string(trim(value));
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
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
