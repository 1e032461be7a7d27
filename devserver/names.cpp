/*
 * Checks names and converts them to and from a percent-encoded spelling. check_single_name and
 * split_file_name both pass the whole name through check_common and each component through
 * check_component; they differ in whether "/" is refused or separates components. Both encoders
 * share encode, and decode_component reverses it. A failed check returns its reason as text, which
 * starts from or includes the caller's word for the kind of name.
 */
#include "names.hpp"

namespace pelter::devserver {
namespace {

// The longest file-system name component on the usual Linux file systems.
constexpr std::size_t MAX_COMPONENT_BYTES = 255;
constexpr std::size_t MAX_NAME_BYTES = 1024;

std::expected<void, std::string> check_component(std::string_view component, std::string_view what) {
    if (component.empty()) return std::unexpected(std::string(what) + " has an empty component");
    if (component == "." || component == "..")
        return std::unexpected(std::string(what) + " has a . or .. component");
    // The limit applies to the encoded form, because that is what the file system stores: 100 "%"
    // characters encode to 300 bytes and are refused.
    if (encode_component(component).size() > MAX_COMPONENT_BYTES)
        return std::unexpected(std::string(what) + " is too long");
    return {};
}

std::expected<void, std::string> check_common(std::string_view name, std::string_view what) {
    // Has to come before the test for a leading "/", since front() needs a non-empty name.
    if (name.empty()) return std::unexpected("empty " + std::string(what));
    if (name.find('\0') != std::string_view::npos)
        return std::unexpected(std::string(what) + " holds a zero byte");
    if (name.front() == '/') return std::unexpected(std::string(what) + " is absolute");
    if (name.size() > MAX_NAME_BYTES) return std::unexpected(std::string(what) + " is too long");
    return {};
}

// A dot matters only at the start: ".a" becomes "%2Ea" but "a.b" stays as it is. Bytes from 0x80
// up pass unchanged, so UTF-8 text stays readable on disk.
bool needs_encoding(unsigned char c, bool first, bool blanks) {
    return c == '%' || c == '/' || c < 0x20 || c == 0x7F || (first && c == '.') ||
           (blanks && c == ' ');
}

std::string encode(std::string_view text, bool blanks) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (needs_encoding(c, i == 0, blanks)) {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Accepts only the upper-case digits that encode writes, so "%2F" decodes and "%2f" does not.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::expected<void, std::string> check_single_name(std::string_view name, std::string_view what) {
    if (auto ok = check_common(name, what); !ok) return ok;
    if (name.find('/') != std::string_view::npos)
        return std::unexpected(std::string(what) + " holds a /");
    return check_component(name, what);
}

std::expected<std::vector<std::string>, std::string> split_file_name(std::string_view name) {
    constexpr std::string_view what = "file name";
    if (auto ok = check_common(name, what); !ok) return std::unexpected(ok.error());
    std::vector<std::string> components;
    std::size_t start = 0;
    // "css/main.css" gives "css" and "main.css". A trailing or doubled "/" produces an empty
    // component, which check_component refuses.
    while (true) {
        const std::size_t slash = name.find('/', start);
        const std::string_view component =
            name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (auto ok = check_component(component, what); !ok) return std::unexpected(ok.error());
        components.emplace_back(component);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return components;
}

std::string encode_component(std::string_view component) { return encode(component, false); }

std::string encode_value(std::string_view value) { return encode(value, true); }

std::optional<std::string> decode_component(std::string_view encoded) {
    std::string out;
    out.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != '%') {
            out += encoded[i];
            continue;
        }
        // Both digits must be present: in "a%2" the "%" is at 1 and 1 + 2 reaches the size 3, so
        // the text is refused.
        if (i + 2 >= encoded.size()) return std::nullopt;
        const int high = hex_value(encoded[i + 1]);
        const int low = hex_value(encoded[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

}  // namespace pelter::devserver
