/*
 * Reads names, file lists and the skin name out of server replies. The two list parsers expect
 * text that is already unescaped, while parse_skin_name takes the whole reply and does the cutting
 * and unescaping itself. The list parsers are lenient: they strip the outer brackets, pass over
 * entries they cannot use and return what they could read, so an empty list may also mean
 * unreadable text.
 */
#include "pelter/parse.hpp"

#include "pelter/command.hpp"
#include "pelter/text.hpp"

#include <algorithm>
#include <charconv>

namespace pelter {
namespace {

// Removes every quote at either end, not just one pair, and leaves quotes inside the text alone.
std::string_view strip_quotes(std::string_view text) {
    while (text.starts_with('"')) text.remove_prefix(1);
    while (text.ends_with('"')) text.remove_suffix(1);
    return text;
}

// An optional "+" and decimal digits only, within 64 bits.
std::optional<std::uint64_t> parse_size(std::string_view text) {
    // std::from_chars takes no plus sign itself, so "+12" would fail without this.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits must reach to the end: "12x" is refused rather than read as 12.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Goes through the text once, so a match that only forms where two remaining pieces meet stays.
// The part must not be empty: an empty one is found at the same place again and the loop would not
// end.
std::string remove_all(std::string_view text, std::string_view part) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t hit = text.find(part, pos);
        out.append(text.substr(pos, hit == std::string_view::npos ? hit : hit - pos));
        if (hit == std::string_view::npos) return out;
        pos = hit + part.size();
    }
}

bool is_entry_gap(char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ';';
}

// Sorts without regard to case, folding each name once instead of at every comparison. The sort is
// stable, so names that differ only in case keep the order of the reply.
void sort_by_folded_name(std::vector<SkinFile>& files) {
    if (files.size() < 2) return;
    struct Keyed {
        std::string folded;
        SkinFile file;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(files.size());
    // Braces evaluate from left to right, so the name is read before the file is moved away.
    for (auto& file : files) keyed.push_back({to_lower(file.name), std::move(file)});
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const Keyed& a, const Keyed& b) { return a.folded < b.folded; });
    for (std::size_t i = 0; i < files.size(); ++i) files[i] = std::move(keyed[i].file);
}

}  // namespace

// The text ("a", "b c",) gives the names a and b c: each piece is trimmed, then loses its quotes,
// and the empty piece after the last comma is dropped.
std::vector<std::string> parse_name_list(std::string_view unescaped) {
    std::string_view text = trim(unescaped);
    while (text.starts_with('(')) text.remove_prefix(1);
    while (text.ends_with(')')) text.remove_suffix(1);
    std::vector<std::string> names;
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view name = strip_quotes(trim(text.substr(0, comma)));
        if (!name.empty()) names.emplace_back(name);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return names;
}

// From {"a.css"={STFileSize=#12;};"b"=x;} only a.css becomes a file; the value of b does not start
// with a brace, so that entry is skipped. An entry without "=" ends the reading, and the files
// found so far are kept.
std::vector<SkinFile> parse_skin_files(std::string_view unescaped) {
    std::string_view text = trim(unescaped);
    if (text.starts_with('{')) {
        text.remove_prefix(1);
        if (text.ends_with('}')) text.remove_suffix(1);
    }
    std::vector<SkinFile> files;
    std::size_t pos = 0;
    while (true) {
        while (pos < text.size() && is_entry_gap(text[pos])) ++pos;
        if (pos >= text.size()) break;
        const std::size_t equals = text.find('=', pos);
        if (equals == std::string_view::npos) break;
        const std::string_view key = strip_quotes(trim(text.substr(pos, equals - pos)));
        if (equals + 1 >= text.size()) break;
        if (text[equals + 1] != '{') {
            // Not a dictionary: skip the entry.
            const std::size_t semicolon = text.find(';', equals + 1);
            if (semicolon == std::string_view::npos) break;
            // Stays on the semicolon, which the gap loop at the top then steps over.
            pos = semicolon;
            continue;
        }
        const std::size_t value_start = equals + 2;
        // The first closing brace ends the value, so dictionaries inside it are not expected.
        // Without one, the rest of the text is the value and the entry is the last.
        const std::size_t close = text.find('}', value_start);
        const std::string_view value = text.substr(value_start, close == std::string_view::npos
                                                                    ? std::string_view::npos
                                                                    : close - value_start);
        pos = close == std::string_view::npos ? text.size() : close + 1;
        if (key.empty()) continue;
        const auto size_text = field_value(value, "STFileSize=#");
        // A file whose size is missing or unreadable is still listed, with its size absent.
        files.push_back({std::string(key), size_text ? parse_size(*size_text) : std::nullopt});
    }
    sort_by_folded_name(files);
    return files;
}

std::optional<std::string> parse_skin_name(std::string_view reply) {
    const auto result = cli_result(reply);
    if (!result) return std::nullopt;
    // The entities go before the field is looked up: the ";" of a "&quot;"
    // or "&amp;" would otherwise end the value inside the entity. Escaped
    // quotes are dropped, "&amp;" stands for "&".
    const auto value = field_value(unescape_result(remove_all(*result, "&quot;")), "SkinName=");
    if (!value) return std::nullopt;
    // Trimmed again once the quotes are gone, since blanks may stand inside them; a name of blanks
    // alone counts as none.
    const std::string_view name = trim(strip_quotes(trim(*value)));
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

}  // namespace pelter
