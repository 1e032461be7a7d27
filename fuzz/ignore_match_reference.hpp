// A second, deliberately plain matcher of ignore patterns for the fuzz
// target to check the walk's against: it tries every way a star could take
// part of the name, recursively, which takes time exponential in the stars.
// Only the fuzz target's short patterns and names are given to it.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace fuzz {

namespace reference_detail {

// Whether the class at the start of `pattern` ("[" to "]") holds `c`, and
// its length; absent when it is never closed.
struct ClassFound {
    bool holds = false;
    std::size_t length = 0;
};

inline std::optional<ClassFound> read_class(std::string_view pattern, char c) {
    std::size_t pos = 1;
    bool negated = false;
    if (pos < pattern.size() && (pattern[pos] == '!' || pattern[pos] == '^')) {
        negated = true;
        ++pos;
    }
    bool holds = false;
    for (bool first = true; pos < pattern.size() && (first || pattern[pos] != ']'); first = false) {
        char low = pattern[pos];
        if (low == '\\' && pos + 1 < pattern.size()) low = pattern[++pos];
        ++pos;
        char high = low;
        if (pos + 1 < pattern.size() && pattern[pos] == '-' && pattern[pos + 1] != ']') {
            high = pattern[pos + 1];
            pos += 2;
            if (high == '\\' && pos < pattern.size()) high = pattern[pos++];
        }
        const auto u = static_cast<unsigned char>(c);
        holds = holds || (static_cast<unsigned char>(low) <= u && u <= static_cast<unsigned char>(high));
    }
    if (pos >= pattern.size()) return std::nullopt;
    return ClassFound{holds != negated, pos + 1};
}

bool match(std::string_view pattern, std::string_view text);
bool match_from_component(std::string_view pattern, std::string_view text);

// "**" filling a component, `rest` after it: some split of `text` at a
// component boundary lets `rest` match what follows; with `rest` empty
// ("**" last), anything does.
inline bool match_folders(std::string_view rest, std::string_view text) {
    if (rest.empty()) return true;
    rest.remove_prefix(1);  // the "/"
    if (match_from_component(rest, text)) return true;
    for (std::size_t pos = 0; pos < text.size(); ++pos)
        if (text[pos] == '/' && match_from_component(rest, text.substr(pos + 1))) return true;
    return false;
}

inline bool match_star(std::string_view rest, std::string_view text) {
    for (std::size_t pos = 0;; ++pos) {
        if (match(rest, text.substr(pos))) return true;
        if (pos == text.size() || text[pos] == '/') return false;
    }
}

inline bool match(std::string_view pattern, std::string_view text) {
    if (pattern.empty()) return text.empty();
    const char c = pattern.front();
    if (c == '*') {
        // Any run of stars not filling a component (match_from_component
        // sees those) is one star.
        std::size_t stars = 0;
        while (stars < pattern.size() && pattern[stars] == '*') ++stars;
        return match_star(pattern.substr(stars), text);
    }
    if (text.empty()) return false;
    if (c == '?') return text.front() != '/' && match(pattern.substr(1), text.substr(1));
    if (c == '[') {
        if (text.front() == '/') return false;
        const auto found = read_class(pattern, text.front());
        return found && found->holds && match(pattern.substr(found->length), text.substr(1));
    }
    std::size_t width = 1;
    char literal = c;
    if (c == '\\' && pattern.size() > 1) {
        literal = pattern[1];
        width = 2;
    }
    if (text.front() != literal) return false;
    // A "**" that fills the next component is the folders' kind of star.
    if (literal == '/') return match_from_component(pattern.substr(width), text.substr(1));
    return match(pattern.substr(width), text.substr(1));
}

// `pattern` where a component begins: a "**" filling it is the folders' star.
inline bool match_from_component(std::string_view pattern, std::string_view text) {
    if (pattern.starts_with("**") && (pattern.size() == 2 || pattern[2] == '/'))
        return match_folders(pattern.substr(2), text);
    return match(pattern, text);
}

}  // namespace reference_detail

// Whether all of `text` matches all of `pattern` in git's way for paths.
inline bool reference_match(std::string_view pattern, std::string_view text) {
    return reference_detail::match_from_component(pattern, text);
}

}  // namespace fuzz
