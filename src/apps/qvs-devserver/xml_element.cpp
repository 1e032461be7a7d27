/*
 * Turns one protocol message into an XmlElement in a single pass from left to right.
 * parse_xml_element moves a Reader over the message and lends it to read_attribute and
 * read_content, which on success leave it just past what they took. Raw text is cut at its
 * delimiters first and decoded afterwards, so an escaped quote or < cannot end a value. The first
 * error ends the parse and is returned as text, with no partial element.
 */
#include "apps/qvs-devserver/xml_element.hpp"

#include "pelter/utf8.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <unordered_set>

namespace pelter::devserver {
namespace {

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes from 0x80 up pass undecoded, so a UTF-8 name is taken whole. The cast matters where char
// is signed: such bytes would compare as negative.
bool is_name_start(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' ||
           static_cast<unsigned char>(c) >= 0x80;
}

bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

std::unexpected<std::string> malformed(std::string_view why) {
    return std::unexpected("malformed request: " + std::string(why));
}

std::expected<void, std::string> decode_reference(std::string_view entity, std::string& out) {
    if (entity == "amp") {
        out += '&';
        return {};
    }
    if (entity == "lt") {
        out += '<';
        return {};
    }
    if (entity == "gt") {
        out += '>';
        return {};
    }
    if (entity == "quot") {
        out += '"';
        return {};
    }
    if (entity == "apos") {
        out += '\'';
        return {};
    }
    if (entity.size() < 2 || entity[0] != '#') return malformed("unknown entity");
    // Only a lower-case x marks hex: #x41 and #65 both give A, while #X41 is read as decimal and
    // fails on the X.
    const bool hex = entity[1] == 'x';
    const std::string_view digits = entity.substr(hex ? 2 : 1);
    std::uint32_t code = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
    // from_chars stops at the first non-digit, so the end is compared too, or #65z would pass as
    // A. A number too big for 32 bits shows in ec.
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size())
        return malformed("bad character reference");
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return malformed("character reference out of range");
    append_utf8(static_cast<char32_t>(code), out);
    return {};
}

// A cursor over text it does not own. pos must not pass text.size(), since the substr in
// starts_with throws beyond the end.
struct Reader {
    std::string_view text;
    std::size_t pos = 0;

    bool at_end() const { return pos >= text.size(); }
    // Gives NUL at the end, so a test for an expected character simply fails there.
    char peek() const { return at_end() ? '\0' : text[pos]; }
    bool starts_with(std::string_view s) const { return text.substr(pos).starts_with(s); }
    void skip_space() {
        while (!at_end() && is_xml_space(text[pos])) ++pos;
    }
    std::string_view read_name() {
        const std::size_t start = pos;
        if (at_end() || !is_name_start(text[pos])) return {};
        while (!at_end() && is_name_char(text[pos])) ++pos;
        return text.substr(start, pos - start);
    }
};

// Names of the attributes read so far: a repeated one is found in constant
// time, however many there are or however long their names.
using SeenNames = std::unordered_set<std::string_view>;

// Starts at the name's first character. `seen` holds views into the message, not into the element,
// so they stay valid while the attribute vector grows.
std::expected<void, std::string> read_attribute(Reader& in, XmlElement& element, SeenNames& seen) {
    const std::string_view name = in.read_name();
    if (name.empty()) return malformed("bad attribute");
    in.skip_space();
    if (in.peek() != '=') return malformed("attribute without a value");
    ++in.pos;
    in.skip_space();
    const char quote = in.peek();
    if (quote != '"' && quote != '\'') return malformed("attribute value without quotes");
    const std::size_t close = in.text.find(quote, in.pos + 1);
    if (close == std::string_view::npos) return malformed("unterminated attribute value");
    const std::string_view raw = in.text.substr(in.pos + 1, close - in.pos - 1);
    if (raw.find('<') != std::string_view::npos) return malformed("< in an attribute value");
    in.pos = close + 1;
    if (!seen.insert(name).second) return malformed("repeated attribute");
    auto value = decode_xml_text(raw);
    if (!value) return std::unexpected(value.error());
    element.attributes.emplace_back(std::string(name), std::move(*value));
    return {};
}

// Starts just after the > of the start tag. The text runs to the next <, which must begin the end
// tag, so a comment or CDATA section is refused like a child element. <x></x> gives an empty
// string, where <x/> leaves the content absent.
std::expected<void, std::string> read_content(Reader& in, XmlElement& element) {
    const std::size_t close = in.text.find('<', in.pos);
    if (close == std::string_view::npos) return malformed("element not closed");
    auto content = decode_xml_text(in.text.substr(in.pos, close - in.pos));
    if (!content) return std::unexpected(content.error());
    in.pos = close;
    if (!in.starts_with("</")) return malformed("nested elements are not supported");
    in.pos += 2;
    if (in.read_name() != element.name) return malformed("mismatched end tag");
    in.skip_space();
    if (in.peek() != '>') return malformed("bad end tag");
    ++in.pos;
    element.content = std::move(*content);
    return {};
}

}  // namespace

std::expected<XmlElement, std::string> parse_xml_element(std::string_view message) {
    Reader in{message};
    in.skip_space();
    if (in.starts_with("<?xml")) {
        const std::size_t end = message.find("?>", in.pos);
        if (end == std::string_view::npos) return malformed("unterminated XML declaration");
        in.pos = end + 2;
        in.skip_space();
    }
    if (in.peek() != '<') return malformed("not an XML element");
    ++in.pos;
    XmlElement element;
    SeenNames seen;
    element.name = in.read_name();
    if (element.name.empty()) return malformed("not an XML element");
    while (true) {
        // Noted before the space is skipped: an attribute needs space ahead of it, > and /> do
        // not. So <a b="1"c="2"> fails at c, but <a b="1"/> passes.
        const bool spaced = !in.at_end() && is_xml_space(in.peek());
        in.skip_space();
        if (in.at_end()) return malformed("unterminated start tag");
        if (in.starts_with("/>")) {
            in.pos += 2;
            break;
        }
        if (in.peek() == '>') {
            ++in.pos;
            if (auto ok = read_content(in, element); !ok) return std::unexpected(ok.error());
            break;
        }
        if (!spaced) return malformed("bad start tag");
        // Checked before reading: a message of a million attributes costs no
        // more than its first few.
        if (element.attributes.size() == MAX_ATTRIBUTES)
            return malformed("more than " + std::to_string(MAX_ATTRIBUTES) + " attributes");
        if (auto ok = read_attribute(in, element, seen); !ok) return std::unexpected(ok.error());
    }
    in.skip_space();
    if (!in.at_end()) return malformed("text after the element");
    return element;
}

// The result points into `element` and is good only while its attributes stay unchanged.
const std::string* find_attribute(const XmlElement& element, std::string_view name) {
    for (const auto& [key, value] : element.attributes)
        if (key == name) return &value;
    return nullptr;
}

std::expected<std::string, std::string> decode_xml_text(std::string_view text) {
    std::string out;
    // Enough for the whole result, as a reference is longer than the UTF-8 it stands for.
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t amp = text.find('&', pos);
        if (amp == std::string_view::npos) {
            out.append(text.substr(pos));
            break;
        }
        out.append(text.substr(pos, amp - pos));
        // Entity names are short; a far semicolon means a bare "&", and the
        // search for it stops there.
        const std::size_t semi = text.substr(0, amp + 13).find(';', amp + 1);
        // The cut at amp + 13 lets the semicolon stand at most 12 places after the &, so an entity
        // has up to 11 characters; #x10FFFF needs 8.
        if (semi == std::string_view::npos) return malformed("bare &");
        if (auto ok = decode_reference(text.substr(amp + 1, semi - amp - 1), out); !ok)
            return std::unexpected(ok.error());
        // The output is not scanned again, so &amp;lt; becomes the text &lt; and not <.
        pos = semi + 1;
    }
    return out;
}

// A single pass, so the & of an escape just written is not escaped again: a<"b" becomes
// a&lt;&quot;b&quot;.
std::string attribute_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '"') out += "&quot;";
        else out += c;
    }
    return out;
}

}  // namespace pelter::devserver
