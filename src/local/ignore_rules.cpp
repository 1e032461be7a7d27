#include "local/ignore_rules.hpp"

#include <algorithm>
#include <optional>
#include <vector>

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

// One step of a pattern: a character, "?", a class, "*" (within one
// component), "**/" (no folder or any number of them) or a last "**"
// (everything below).
struct Step {
    enum class Kind { Literal, AnyOne, Class, Star, Folders, Everything } kind;
    char literal = 0;
    std::string_view bracket = {};  // a class: from its "[" to its "]"
};

// The steps of `pattern`, in git's way for paths: "*", "?" and classes never
// match a "/". Absent when a bracket is never closed: such a pattern matches nothing.
std::optional<std::vector<Step>> steps_of(std::string_view pattern) {
    std::vector<Step> steps;
    for (std::size_t p = 0; p < pattern.size();) {
        const char c = pattern[p];
        if (c == '*') {
            const bool component_start = p == 0 || pattern[p - 1] == '/';
            std::size_t stars = p;
            while (stars < pattern.size() && pattern[stars] == '*') ++stars;
            const bool component_end = stars == pattern.size() || pattern[stars] == '/';
            if (stars - p == 2 && component_start && component_end) {
                if (stars == pattern.size()) {
                    steps.push_back({.kind = Step::Kind::Everything});
                    return steps;  // nothing after it can fail
                }
                steps.push_back({.kind = Step::Kind::Folders});
                p = stars + 1;  // with its "/"
            } else {
                steps.push_back({.kind = Step::Kind::Star});  // other runs of stars are one star
                p = stars;
            }
        } else if (c == '?') {
            steps.push_back({.kind = Step::Kind::AnyOne});
            ++p;
        } else if (c == '[') {
            const auto bracket = match_class(pattern.substr(p), 0);
            if (!bracket) return std::nullopt;
            steps.push_back({.kind = Step::Kind::Class, .bracket = pattern.substr(p, bracket->length)});
            p += bracket->length;
        } else {
            char literal = c;
            if (c == '\\' && p + 1 < pattern.size()) literal = pattern[++p];
            steps.push_back({.kind = Step::Kind::Literal, .literal = literal});
            ++p;
        }
    }
    return steps;
}

// Whether step `step` takes the character `c` and moves on.
bool takes(const Step& step, char c) {
    switch (step.kind) {
        case Step::Kind::Literal: return c == step.literal;
        case Step::Kind::AnyOne: return c != '/';
        case Step::Kind::Class: return c != '/' && match_class(step.bracket, c)->matched;
        case Step::Kind::Star:
        case Step::Kind::Folders:
        case Step::Kind::Everything: return false;
    }
    return false;
}

// Whether step `step` takes `c` and stays, as a star does.
bool repeats(const Step& step, char c) {
    return (step.kind == Step::Kind::Star && c != '/') || step.kind == Step::Kind::Folders;
}

}  // namespace

// The steps are followed as
// a set of positions reached, one character of the text at a time, so the
// time is bounded by the pattern's length times the text's, whatever the
// stars: a folder's `.pelterignore` cannot make a walk take for ever.
bool matches_pattern(std::string_view pattern, std::string_view text) {
    const auto steps = steps_of(pattern);
    if (!steps) return false;
    const std::size_t count = steps->size();
    std::vector<char> reached(count + 1, 0);
    std::vector<char> next(count + 1, 0);
    reached[0] = 1;
    for (std::size_t t = 0;; ++t) {
        // What can be passed without taking a character: a star, and "**/"
        // right after a "/" (or at the start), as it stands for no folder there.
        const bool after_slash = t == 0 || text[t - 1] == '/';
        for (std::size_t i = 0; i < count; ++i) {
            if (!reached[i]) continue;
            const Step::Kind kind = (*steps)[i].kind;
            if (kind == Step::Kind::Everything) return true;
            if (kind == Step::Kind::Star || (kind == Step::Kind::Folders && after_slash)) reached[i + 1] = 1;
        }
        if (t == text.size()) return reached[count] != 0;
        std::ranges::fill(next, 0);
        bool any = false;
        for (std::size_t i = 0; i < count; ++i) {
            if (!reached[i]) continue;
            const Step& step = (*steps)[i];
            if (takes(step, text[t])) next[i + 1] = any = 1;
            if (repeats(step, text[t])) next[i] = any = 1;
        }
        if (!any) return false;
        reached.swap(next);
    }
}

namespace {

bool rule_matches(const IgnoreRule& rule, std::string_view path, bool is_folder) {
    if (rule.folders_only && !is_folder) return false;
    if (rule.anchored) return matches_pattern(rule.pattern, path);
    // A pattern without a "/" inside matches a name at any depth.
    const std::size_t slash = path.rfind('/');
    return matches_pattern(rule.pattern, slash == std::string_view::npos ? path : path.substr(slash + 1));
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
    if (!line.empty() && line.front() == '!') {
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
        // A worktree's or a submodule's ".git" is a file naming the real one.
        ".git\n.hg/\n.svn/\n"
        ".*.swp\n*~\n\\#*#\n"
        ".DS_Store\nThumbs.db\n"
        ".pelterignore\npelter.toml\n"
        // What a pull that was killed left of a file it was writing.
        ".pelter-*.part\n"
        ".env\n.env.*\n.htpasswd\n.npmrc\n.ssh/\n"
        "id_rsa*\nid_ed25519*\nid_ecdsa*\n");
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
