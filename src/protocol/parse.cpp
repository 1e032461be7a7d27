#include "pelter/parse.hpp"

#include "pelter/command.hpp"
#include "pelter/text.hpp"

#include <algorithm>
#include <charconv>

// The readers follow the notation's rules for strings and stay forgiving
// about everything else. A string is a run of pieces up to a delimiter of
// its context (a "," in a list, a "=" after a key, a ";" after a value):
// a double-quoted piece is read whole, with its backslash escapes, so that
// delimiters inside it are text; a bare piece is taken as it is written.
// The texts come in with their XML entities already decoded: entities belong
// to the message, quotes and escapes to the notation inside it.

namespace pelter {
namespace {

// A reading position in a result text.
struct Cursor {
    std::string_view text;
    std::size_t pos = 0;

    bool at_end() const { return pos >= text.size(); }
    char peek() const { return text[pos]; }
    bool at_any_of(std::string_view stops) const { return !at_end() && stops.find(peek()) != std::string_view::npos; }
};

struct Piece {
    std::string_view bare;  // when not quoted
    std::string quoted;
    bool is_quoted = false;
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// \xHH: only ASCII, so that a UTF-8 text stays UTF-8.
bool read_hex_escape(Cursor& in, std::string& out) {
    if (in.pos + 2 >= in.text.size()) return false;
    const int high = hex_digit(in.text[in.pos + 1]);
    const int low = hex_digit(in.text[in.pos + 2]);
    if (high < 0 || low < 0 || high >= 8) return false;
    out += static_cast<char>(high * 16 + low);
    in.pos += 3;
    return true;
}

// escape := "\" ( '"' | "\" | "n" | "r" | "t" | "x" HEX HEX ); the cursor is
// behind the backslash. Any other escape is kept as it is written.
void read_escape(Cursor& in, std::string& out) {
    if (in.at_end()) {
        out += '\\';
        return;
    }
    switch (const char c = in.peek()) {
        case '"':
        case '\\':
            out += c;
            ++in.pos;
            return;
        case 'n':
            out += '\n';
            ++in.pos;
            return;
        case 'r':
            out += '\r';
            ++in.pos;
            return;
        case 't':
            out += '\t';
            ++in.pos;
            return;
        case 'x':
            if (read_hex_escape(in, out)) return;
            break;
        default: break;
    }
    out += '\\';
}

// quoted := '"' ( escape | any other byte )* '"'; one that is not closed runs
// to the end of the text. The cursor is on the opening quote.
std::string read_quoted(Cursor& in) {
    ++in.pos;
    std::string out;
    while (!in.at_end()) {
        const char c = in.text[in.pos++];
        if (c == '"') break;
        if (c == '\\') read_escape(in, out);
        else out += c;
    }
    return out;
}

// The bare text before the next quote or stop character.
std::string_view read_bare(Cursor& in, std::string_view stops) {
    const std::size_t start = in.pos;
    while (!in.at_end() && in.peek() != '"' && !in.at_any_of(stops)) ++in.pos;
    return in.text.substr(start, in.pos - start);
}

std::string_view trim_start(std::string_view text) {
    const std::string_view trimmed = trim(text);
    return trimmed.empty() ? std::string_view() : text.substr(trimmed.data() - text.data());
}

std::string_view trim_end(std::string_view text) {
    const std::string_view trimmed = trim(text);
    return trimmed.empty() ? std::string_view() : text.substr(0, trimmed.data() - text.data() + trimmed.size());
}

// string := ( quoted | bare )*, up to the first of `stops` outside quotes.
// White space at the outer ends of bare pieces is dropped; quoted text is exact.
std::string read_string(Cursor& in, std::string_view stops) {
    std::vector<Piece> pieces;
    while (!in.at_end() && !in.at_any_of(stops)) {
        if (in.peek() == '"') pieces.push_back({{}, read_quoted(in), true});
        else pieces.push_back({read_bare(in, stops), {}, false});
    }
    if (!pieces.empty() && !pieces.front().is_quoted) pieces.front().bare = trim_start(pieces.front().bare);
    if (!pieces.empty() && !pieces.back().is_quoted) pieces.back().bare = trim_end(pieces.back().bare);
    std::string out;
    for (const Piece& piece : pieces) out += piece.is_quoted ? std::string_view(piece.quoted) : piece.bare;
    return out;
}

// An optional "+" and decimal digits only, within 64 bits.
std::optional<std::uint64_t> parse_size(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool is_entry_gap(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ';'; }

void sort_by_folded_name(std::vector<SkinFile>& files) {
    if (files.size() < 2) return;
    struct Keyed {
        std::string folded;
        SkinFile file;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(files.size());
    for (auto& file : files) keyed.push_back({to_lower(file.name), std::move(file)});
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.folded < b.folded; });
    for (std::size_t i = 0; i < files.size(); ++i) files[i] = std::move(keyed[i].file);
}

// The text between the braces of the outer dictionary (or all of it).
std::string_view dictionary_body(std::string_view unescaped) {
    std::string_view text = trim(unescaped);
    if (text.starts_with('{')) {
        text.remove_prefix(1);
        if (text.ends_with('}')) text.remove_suffix(1);
    }
    return text;
}

enum class EntryRead { File, Unreadable, End };

// entry := string "=" ( "{" fields "}" | value ";" ). The cursor is on the
// entry's first byte; a nested dictionary ends at its first "}" outside
// quotes (it does not nest further).
EntryRead read_file_entry(Cursor& in, std::vector<SkinFile>& files) {
    std::string key = read_string(in, "=");
    if (in.at_end()) return EntryRead::End;  // no "=": nothing more to read
    ++in.pos;
    if (in.at_end()) return EntryRead::End;
    if (in.peek() != '{') {
        const std::size_t semicolon = find_unquoted(in.text, ";", in.pos);
        in.pos = semicolon == std::string_view::npos ? in.text.size() : semicolon;
        return EntryRead::Unreadable;
    }
    ++in.pos;
    const std::size_t close = find_unquoted(in.text, "}", in.pos);
    const std::string_view fields = in.text.substr(
        in.pos, close == std::string_view::npos ? std::string_view::npos : close - in.pos);
    in.pos = close == std::string_view::npos ? in.text.size() : close + 1;
    if (key.empty()) return EntryRead::Unreadable;
    const auto size_text = field_value(fields, "STFileSize=#");
    files.push_back({std::move(key), size_text ? parse_size(*size_text) : std::nullopt});
    return EntryRead::File;
}

}  // namespace

std::vector<std::string> parse_name_list(std::string_view unescaped) {
    std::string_view text = trim(unescaped);
    while (text.starts_with('(')) text.remove_prefix(1);
    while (text.ends_with(')')) text.remove_suffix(1);
    std::vector<std::string> names;
    Cursor in{text};
    while (true) {
        std::string name = read_string(in, ",");
        if (!name.empty()) names.push_back(std::move(name));
        if (in.at_end()) break;
        ++in.pos;  // the comma
    }
    return names;
}

SkinFileListing parse_skin_file_listing(std::string_view unescaped) {
    SkinFileListing listing;
    Cursor in{dictionary_body(unescaped)};
    while (true) {
        while (!in.at_end() && is_entry_gap(in.peek())) ++in.pos;
        if (in.at_end()) break;
        const EntryRead read = read_file_entry(in, listing.files);
        if (read != EntryRead::File) ++listing.unreadable_entries;
        if (read == EntryRead::End) break;
    }
    sort_by_folded_name(listing.files);
    return listing;
}

std::vector<SkinFile> parse_skin_files(std::string_view unescaped) { return parse_skin_file_listing(unescaped).files; }

std::optional<std::string> parse_skin_name(std::string_view reply) {
    const auto result = cli_result(reply);
    if (!result) return std::nullopt;
    // XML first, then the notation (see the top of this file).
    const std::string text = unescape_result(*result);
    const std::string_view key = "SkinName=";
    const std::size_t hit = find_unquoted(text, key);
    if (hit == std::string_view::npos) return std::nullopt;
    Cursor in{text, hit + key.size()};
    std::string name = read_string(in, ";");
    if (name.empty()) return std::nullopt;
    return name;
}

}  // namespace pelter
