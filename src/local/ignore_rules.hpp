// Which files of a source folder stay home: rules in the syntax of git's
// ignore files, read from `.pelterignore`, given on the command line, or
// built in. Matching only looks at names; nothing here touches the disk.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelter {

struct IgnoreRule {
    std::string pattern;        // escapes kept, without the leading "!" or "/" and the trailing "/"
    bool negated = false;       // "!": re-includes what an earlier rule excluded
    bool folders_only = false;  // a trailing "/"
    bool anchored = false;      // a "/" at the start or in the middle: relative to the source folder
};

// Rules in the order given: the last one that matches a path decides.
using IgnoreRules = std::vector<IgnoreRule>;

// The rules of an ignore file's text, one a line: blank lines and lines that
// begin with "#" are skipped; "\#" and "\!" begin a pattern with those
// characters; trailing spaces are dropped unless escaped with "\".
IgnoreRules parse_ignore_text(std::string_view text);

// One pattern given on its own (a command-line option): as a line of an
// ignore file, except that a leading "#" is part of the pattern. Absent when
// it names nothing ("", "!", "/").
std::optional<IgnoreRule> parse_ignore_pattern(std::string_view pattern);

// What is never skin content: version-control folders (and the `.git` file
// of a worktree or submodule), editor swap and backup files, the desktop's
// index files, the ignore file and the targets file `pelter.toml`, and what
// holds secrets: `.env` files, `.htpasswd`, `.npmrc`, `.ssh/` and private
// key files.
IgnoreRules default_ignore_rules();

// Whether all of `text` matches all of `pattern` (a rule's pattern, escapes
// kept), in git's way for paths: "*", "?" and classes never match a "/";
// "**/" stands for no folder or any number of them, a last "**" for
// everything below. Takes time bounded by the pattern's length times the text's.
bool matches_pattern(std::string_view pattern, std::string_view text);

// Whether the rules exclude `path` itself ("/" between components, relative to
// the source folder), not looking at its folders. A walk that does not enter
// an excluded folder needs no more.
bool excluded_by_rules(const IgnoreRules& rules, std::string_view path, bool is_folder);

// Whether `path` is excluded, itself or through one of its folders: as in git,
// no rule re-includes a file whose folder is excluded.
bool is_excluded(const IgnoreRules& rules, std::string_view path, bool is_folder);

}  // namespace pelter
