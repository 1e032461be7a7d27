#include "server_message.hpp"

#include <algorithm>
#include <string>

namespace pelter {
namespace {

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
}

struct Cursor {
    std::string_view text;
    std::size_t pos = 0;

    bool at_end() const { return pos >= text.size(); }
    bool starts_with(std::string_view part) const { return text.substr(pos).starts_with(part); }
    // Skips white space; whether there was any.
    bool skip_space() {
        const std::size_t start = pos;
        while (!at_end() && is_xml_space(text[pos])) ++pos;
        return pos != start;
    }
    std::string_view read_name() {
        const std::size_t start = pos;
        while (!at_end() && is_name_char(text[pos])) ++pos;
        return text.substr(start, pos - start);
    }
    // Moves past the next `end`; false (at the end of the text) when there is none.
    bool skip_past(std::string_view end) {
        const std::size_t at = text.find(end, pos);
        pos = at == std::string_view::npos ? text.size() : at + end.size();
        return at != std::string_view::npos;
    }
};

// Text, an XML declaration and comments may stand before the root element
// (text is tolerated there as it always was); false when there is no element
// or one of them is never closed.
bool skip_to_root(Cursor& in) {
    while (true) {
        in.pos = std::min(in.text.find('<', in.pos), in.text.size());
        if (in.starts_with("<?")) {
            in.pos += 2;  // "<?>" closes nothing
            if (!in.skip_past("?>")) return false;
        } else if (in.starts_with("<!--")) {
            in.pos += 4;
            if (!in.skip_past("-->")) return false;
        } else {
            return !in.at_end();
        }
    }
}

MessageKind kind_named(std::string_view name) {
    if (name == "response") return MessageKind::Response;
    if (name == "cliResult") return MessageKind::CliResult;
    return MessageKind::Other;
}

struct Attribute {
    std::string_view name;
    std::string_view value;
};

// name="value" at the cursor; absent when it is not written so.
std::optional<Attribute> read_attribute(Cursor& in) {
    Attribute attribute{.name = in.read_name(), .value = {}};
    if (attribute.name.empty() || !in.starts_with("=\"")) return std::nullopt;
    const std::size_t open = in.pos + 2;
    const std::size_t close = in.text.find('"', open);
    if (close == std::string_view::npos) return std::nullopt;
    attribute.value = in.text.substr(open, close - open);
    in.pos = close + 1;
    return attribute;
}

// Files an attribute the message grammar knows; false for a repeated one.
bool keep_attribute(const Attribute& attribute, ServerMessage& message) {
    std::optional<std::string_view>* part = nullptr;
    if (attribute.name == "id") part = &message.id;
    else if (attribute.name == "errorText") part = &message.error_text;
    else return true;
    if (part->has_value()) return false;
    *part = attribute.value;
    return true;
}

// The attributes up to the end of the start tag, and the body after it.
void read_rest_of_element(Cursor& in, std::string_view name, ServerMessage& message) {
    while (true) {
        const bool spaced = in.skip_space();
        if (in.at_end()) return;
        if (in.starts_with("/>")) {
            message.whole_start_tag = true;
            return;
        }
        if (in.starts_with(">")) {
            message.whole_start_tag = true;
            const std::string closing = "</" + std::string(name) + ">";
            const std::size_t body_start = in.pos + 1;
            message.body_start = body_start;
            const std::size_t close = in.text.find(closing, body_start);
            if (close != std::string_view::npos) message.body = in.text.substr(body_start, close - body_start);
            return;
        }
        const auto attribute = spaced ? read_attribute(in) : std::nullopt;
        if (!attribute) return;
        if (!keep_attribute(*attribute, message)) {
            // Two ids: which request it answers cannot be told.
            if (attribute->name == "id") message.id.reset();
            return;
        }
    }
}

}  // namespace

ServerMessage read_server_message(std::string_view text) {
    ServerMessage message;
    Cursor in{text};
    if (!skip_to_root(in)) return message;
    ++in.pos;
    const std::string_view name = in.read_name();
    if (name.empty()) return message;
    // A name must end where the tag or an attribute begins: "<responses"
    // or "<response=" is no response.
    if (!in.at_end() && !is_xml_space(in.text[in.pos]) && !in.starts_with(">") && !in.starts_with("/>")) return message;
    message.kind = kind_named(name);
    read_rest_of_element(in, name, message);
    return message;
}

}  // namespace pelter
