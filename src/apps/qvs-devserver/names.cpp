/*
 * Decides which names are accepted and how they are spelt on disk. A name passes check_common as a
 * whole and check_component for each part; encode escapes the bytes that would be ambiguous in an
 * entry. The way back is stricter than plain decoding: name_from_disk checks the decoded name
 * afresh and accepts it only if encoding it gives the same entry. Temporary names start with a
 * bare dot, which encode escapes at the front, so the two kinds cannot collide.
 */
#include "apps/qvs-devserver/names.hpp"

#include "pelter/utf8.hpp"

namespace pelter::devserver {
namespace {

// The longest file-system name component on the usual Linux file systems.
constexpr std::size_t MAX_COMPONENT_BYTES = 255;
constexpr std::size_t MAX_NAME_BYTES = 1024;

std::expected<void, std::string> check_component(std::string_view component, std::string_view what) {
    if (component.empty()) return std::unexpected(std::string(what) + " has an empty component");
    if (component == "." || component == "..") return std::unexpected(std::string(what) + " has a . or .. component");
    // The encoded length counts, as that is what a directory entry holds: 85 percent signs become
    // 255 bytes and pass, 86 become 258 and do not.
    if (encode_component(component).size() > MAX_COMPONENT_BYTES)
        return std::unexpected(std::string(what) + " is too long");
    return {};
}

std::expected<void, std::string> check_common(std::string_view name, std::string_view what) {
    // Must come before front() below, which is undefined on an empty view.
    if (name.empty()) return std::unexpected("empty " + std::string(what));
    if (name.find('\0') != std::string_view::npos) return std::unexpected(std::string(what) + " holds a zero byte");
    if (name.front() == '/') return std::unexpected(std::string(what) + " is absolute");
    if (name.size() > MAX_NAME_BYTES) return std::unexpected(std::string(what) + " is too long");
    // Every name goes back to clients in replies, which must be UTF-8.
    if (!is_valid_utf8(name)) return std::unexpected(std::string(what) + " is not UTF-8");
    return {};
}

// The percent sign is escaped so that decoding has one meaning. Bytes from 0x80 up stay as they
// are, which leaves UTF-8 text readable.
bool needs_encoding(unsigned char c, bool first, bool blanks) {
    return c == '%' || c == '/' || c < 0x20 || c == 0x7F || (first && c == '.') || (blanks && c == ' ');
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

constexpr std::string_view TEMPORARY_PREFIX = ".tmp-";

bool all_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Lower-case digits are refused, since encode writes upper-case ones only.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::expected<void, std::string> check_single_name(std::string_view name, std::string_view what) {
    if (auto ok = check_common(name, what); !ok) return ok;
    if (name.find('/') != std::string_view::npos) return std::unexpected(std::string(what) + " holds a /");
    return check_component(name, what);
}

std::expected<std::vector<std::string>, std::string> split_file_name(std::string_view name) {
    constexpr std::string_view what = "file name";
    if (auto ok = check_common(name, what); !ok) return std::unexpected(ok.error());
    std::vector<std::string> components;
    std::size_t start = 0;
    while (true) {
        // After a trailing slash `start` equals the size, and substr gives an empty component. So
        // "css/" fails in check_component just as "a//b" does.
        const std::size_t slash = name.find('/', start);
        const std::string_view component = name.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (auto ok = check_component(component, what); !ok) return std::unexpected(ok.error());
        components.emplace_back(component);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return components;
}

std::string encode_component(std::string_view component) { return encode(component, false); }

// Escapes spaces too: "a b" becomes "a%20b", where encode_component leaves it unchanged.
std::string encode_value(std::string_view value) { return encode(value, true); }

std::optional<std::string> decode_component(std::string_view encoded) {
    std::string out;
    out.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != '%') {
            out += encoded[i];
            continue;
        }
        // Two characters must follow the percent sign: "%4" stops here, as 2 >= 2, while "%41"
        // goes on and gives "A".
        if (i + 2 >= encoded.size()) return std::nullopt;
        const int high = hex_value(encoded[i + 1]);
        const int low = hex_value(encoded[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

std::expected<std::string, std::string> name_from_disk(std::string_view entry, std::string_view what) {
    auto name = decode_component(entry);
    if (!name) return std::unexpected(std::string("not percent-encoded as stored names are"));
    // The check sees the decoded text, so the entry "a%2Fb" becomes "a/b" and is refused for its
    // slash.
    if (auto ok = check_single_name(*name, what); !ok) return std::unexpected(ok.error());
    // Another spelling of a valid name (say "%41" for "A") is not where the
    // server would look for that name.
    if (encode_component(*name) != entry) return std::unexpected(std::string("not spelt as the server stores it"));
    return std::move(*name);
}

// The dash keeps the pairs apart: 1 and 23 give ".tmp-1-23", 12 and 3 give ".tmp-12-3".
std::string temporary_name(std::uint64_t process, std::uint64_t number) {
    return std::string(TEMPORARY_PREFIX) + std::to_string(process) + "-" + std::to_string(number);
}

bool is_temporary_name(std::string_view entry) {
    if (!entry.starts_with(TEMPORARY_PREFIX)) return false;
    entry.remove_prefix(TEMPORARY_PREFIX.size());
    // Splits at the first dash, so a further one fails the digit test: "12-3-4" gives "12" and
    // "3-4".
    const std::size_t dash = entry.find('-');
    return dash != std::string_view::npos && all_digits(entry.substr(0, dash)) && all_digits(entry.substr(dash + 1));
}

// The backslash is escaped as well, so a "\x" in the result always stands for an escaped byte: a
// newline shows as \x0a.
std::string shown_on_disk(std::string_view entry) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (const char c : entry) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            out += c;
            continue;
        }
        out += "\\x";
        out += HEX[byte >> 4];
        out += HEX[byte & 0x0F];
    }
    return out;
}

}  // namespace pelter::devserver
