#include "ignore_rules.hpp"

#include <optional>

namespace pelter {
namespace {

// The outcome of a bracket expression at the start of `pattern`: whether it
// matched `c`, and how many pattern characters it took.
struct ClassMatch {
    bool matched = false;
    std::size_t length = 0;
};

// "[abc]", "[a-z]", "[!a-z]" or "[^a-z]"; "]" right after the opening (or its
// negation) is a member; "\" makes the next character a member. Absent when
// the bracket is never closed: as in git, such a pattern matches nothing.
std::optional<ClassMatch> match_class(std::string_view pattern, char c) {
    std::size_t pos = 1;
    bool negated = false;
    if (pos < pattern.size() && (pattern[pos] == '!' || pattern[pos] == '^')) {
        negated = true;
        ++pos;
    }
    bool matched = false;
    bool first = true;
    while (pos < pattern.size() && (first || pattern[pos] != ']')) {
        first = false;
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
        if (static_cast<unsigned char>(low) <= u && u <= static_cast<unsigned char>(high)) matched = true;
    }
    if (pos >= pattern.size()) return std::nullopt;
    return ClassMatch{matched != negated, pos + 1};
}

bool match_here(std::string_view pattern, std::string_view text);

// "**" as a whole component: "**/" stands for no folder or any number of
// them, a last "**" for everything below. `rest` is the pattern after it.
bool match_double_star(std::string_view rest, std::string_view text) {
    if (rest.empty()) return true;
    rest.remove_prefix(1);  // the "/"
    for (std::size_t pos = 0;;) {
        if (match_here(rest, text.substr(pos))) return true;
        const std::size_t slash = text.find('/', pos);
        if (slash == std::string_view::npos) return false;
        pos = slash + 1;
    }
}

// "*": any run of characters within one component.
bool match_star(std::string_view rest, std::string_view text) {
    for (std::size_t pos = 0;; ++pos) {
        if (match_here(rest, text.substr(pos))) return true;
        if (pos == text.size() || text[pos] == '/') return false;
    }
}

// Whether all of `text` matches all of `pattern`, in git's way for paths:
// "*", "?" and classes never match a "/".
bool match_here(std::string_view pattern, std::string_view text) {
    std::size_t p = 0;
    std::size_t t = 0;
    while (p < pattern.size()) {
        const char c = pattern[p];
        if (c == '*') {
            const bool component_start = p == 0 || pattern[p - 1] == '/';
            std::size_t stars = p;
            while (stars < pattern.size() && pattern[stars] == '*') ++stars;
            const std::string_view rest = pattern.substr(stars);
            const bool component_end = rest.empty() || rest.front() == '/';
            if (stars - p == 2 && component_start && component_end)
                return match_double_star(rest, text.substr(t));
            // Other runs of stars are one star.
            return match_star(rest, text.substr(t));
        }
        if (t == text.size()) return false;
        if (c == '?') {
            if (text[t] == '/') return false;
            ++p;
        } else if (c == '[') {
            if (text[t] == '/') return false;
            const auto result = match_class(pattern.substr(p), text[t]);
            if (!result || !result->matched) return false;
            p += result->length;
        } else {
            char literal = c;
            if (c == '\\' && p + 1 < pattern.size()) literal = pattern[++p];
            if (text[t] != literal) return false;
            ++p;
        }
        ++t;
    }
    return t == text.size();
}

bool rule_matches(const IgnoreRule& rule, std::string_view path, bool is_folder) {
    if (rule.folders_only && !is_folder) return false;
    if (rule.anchored) return match_here(rule.pattern, path);
    // A pattern without a "/" inside matches a name at any depth.
    const std::size_t slash = path.rfind('/');
    return match_here(rule.pattern, slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Trailing spaces go unless the last one is escaped; a "\r" of a file written on Windows too.
std::string_view without_trailing_spaces(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && line.back() == ' ' && !(line.size() >= 2 && line[line.size() - 2] == '\\'))
        line.remove_suffix(1);
    return line;
}

std::optional<IgnoreRule> parse_line(std::string_view line) {
    line = without_trailing_spaces(line);
    if (!line.empty() && line.front() == '#') return std::nullopt;
    return parse_ignore_pattern(line);
}

}  // namespace

std::optional<IgnoreRule> parse_ignore_pattern(std::string_view line) {
    line = without_trailing_spaces(line);
    IgnoreRule rule;
    if (line.front() == '!') {
        rule.negated = true;
        line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
        rule.folders_only = true;
        line.remove_suffix(1);
    }
    rule.anchored = line.find('/') != std::string_view::npos;
    if (!line.empty() && line.front() == '/') line.remove_prefix(1);
    if (line.empty()) return std::nullopt;  // "/", "!" or "!/" name nothing
    rule.pattern = std::string(line);
    return rule;
}

IgnoreRules parse_ignore_text(std::string_view text) {
    IgnoreRules rules;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (auto rule = parse_line(text.substr(0, end))) rules.push_back(std::move(*rule));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return rules;
}

IgnoreRules default_ignore_rules() {
    return parse_ignore_text(
        ".git/\n.hg/\n.svn/\n"
        ".*.swp\n*~\n\\#*#\n"
        ".DS_Store\nThumbs.db\n"
        ".pelterignore\n"
        ".env\n.env.*\n");
}

bool excluded_by_rules(const IgnoreRules& rules, std::string_view path, bool is_folder) {
    for (auto rule = rules.rbegin(); rule != rules.rend(); ++rule) {
        if (rule_matches(*rule, path, is_folder)) return !rule->negated;
    }
    return false;
}

bool is_excluded(const IgnoreRules& rules, std::string_view path, bool is_folder) {
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
        if (excluded_by_rules(rules, path.substr(0, slash), true)) return true;
    }
    return excluded_by_rules(rules, path, is_folder);
}

}  // namespace pelter
