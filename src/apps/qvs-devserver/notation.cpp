/*
 * Builds the reply texts by appending to one string. The list and dictionary writers put down the
 * punctuation themselves and hand each name to append_string, which picks the bare or the quoted
 * form, so a comma, semicolon or quote inside a name cannot end its entry early. Escaping for XML
 * is not done here and remains a step for whoever puts the text into a message.
 */
#include "apps/qvs-devserver/notation.hpp"

namespace pelter::devserver {
namespace {

bool is_bare_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

void append_escaped_char(char c, std::string& out) {
    static constexpr char HEX[] = "0123456789abcdef";
    // Unsigned, because where char is signed a UTF-8 byte such as 0xC3 would be negative, count as
    // below 0x20 and come out as an escape.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        default: break;
    }
    // Other control bytes are not even allowed in an XML message.
    if (byte < 0x20 || byte == 0x7F) {
        out += "\\x";
        out += HEX[byte >> 4];
        out += HEX[byte & 0x0F];
        return;
    }
    out += c;
}

}  // namespace

bool is_bare_string(std::string_view text) {
    // The loop below would let empty text through, and it would then be written as nothing instead
    // of a pair of quotes.
    if (text.empty()) return false;
    for (const char c : text)
        if (!is_bare_char(c)) return false;
    return true;
}

void append_string(std::string_view text, std::string& out) {
    if (is_bare_string(text)) {
        out += text;
        return;
    }
    out += '"';
    for (const char c : text) append_escaped_char(c, out);
    out += '"';
}

std::string name_list(const std::vector<std::string>& names) {
    std::string text = "(";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) text += ',';
        append_string(names[i], text);
    }
    text += ')';
    return text;
}

std::string file_dictionary(const std::vector<StoredFile>& files) {
    std::string text = "{";
    for (const StoredFile& file : files) {
        append_string(file.name, text);
        text += "={STFileSize=#" + std::to_string(file.size) + ";};";
    }
    text += '}';
    return text;
}

std::string settings_dictionary(const std::optional<std::string>& skin) {
    std::string text = "{SkinName=";
    append_string(skin.value_or(""), text);
    text += ";}";
    return text;
}

}  // namespace pelter::devserver
