// The matcher of ignore rules: patterns and paths in git's ignore syntax.
#include "local/ignore_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelter {
namespace {

struct Case {
    std::string_view rules;  // an ignore file's text
    std::string_view path;
    bool is_folder;
    bool excluded;
};

constexpr bool FILE_ = false;
constexpr bool FOLDER = true;

// clang-format off
constexpr Case CASES[] = {
    // A name without "/" matches at any depth; "*" and "?" stay within a component.
    {"*.log", "a.log", FILE_, true},
    {"*.log", "deep/er/a.log", FILE_, true},
    {"*.log", "a.log.txt", FILE_, false},
    {"a?c", "abc", FILE_, true},
    {"a?c", "a/c", FILE_, false},
    {"a*c", "a/c", FILE_, false},
    {"build", "src/build", FOLDER, true},
    // A "/" at the start or in the middle anchors to the source folder.
    {"/top.txt", "top.txt", FILE_, true},
    {"/top.txt", "sub/top.txt", FILE_, false},
    {"docs/*.md", "docs/a.md", FILE_, true},
    {"docs/*.md", "x/docs/a.md", FILE_, false},
    {"docs/*.md", "docs/deep/a.md", FILE_, false},
    // "**": leading, trailing and in the middle; elsewhere it is one "*".
    {"**/cache", "cache", FOLDER, true},
    {"**/cache", "a/b/cache", FOLDER, true},
    {"**/cache/x", "a/cache/x", FILE_, true},
    {"logs/**", "logs/a", FILE_, true},
    {"logs/**", "logs/a/b.txt", FILE_, true},
    {"logs/**", "logs", FOLDER, false},
    {"a/**/b", "a/b", FILE_, true},
    {"a/**/b", "a/x/y/b", FILE_, true},
    {"a/**/b", "a/x/y/c", FILE_, false},
    {"a**b", "axxb", FILE_, true},
    {"a**b", "a/b", FILE_, false},
    {"a/**/**/b", "a/b", FILE_, true},
    {"a/**/**/b", "a/x/b", FILE_, true},
    {"**/*.log", "x/y.log", FILE_, true},
    {"a/**/b*", "a/x/bc", FILE_, true},
    {"a/**/b*", "a/xb", FILE_, false},
    {"**", "a/b", FILE_, true},
    // Classes: members, ranges, negation with "!" or "^", "]" first, escapes; never "/".
    {"[abc].txt", "b.txt", FILE_, true},
    {"[abc].txt", "d.txt", FILE_, false},
    {"file[0-9]", "file7", FILE_, true},
    {"file[0-9]", "filex", FILE_, false},
    {"file[!0-9]", "filex", FILE_, true},
    {"file[^0-9]", "file7", FILE_, false},
    {"[]]x", "]x", FILE_, true},
    {"[\\-]x", "-x", FILE_, true},
    {"a[/]b", "a/b", FILE_, false},
    {"[abc", "a", FILE_, false},  // never closed: matches nothing
    // A trailing "/" matches folders only.
    {"tmp/", "tmp", FOLDER, true},
    {"tmp/", "tmp", FILE_, false},
    {"tmp/", "sub/tmp", FOLDER, true},
    // "!" re-includes; the last matching rule wins.
    {"*.txt\n!keep.txt", "keep.txt", FILE_, false},
    {"*.txt\n!keep.txt", "other.txt", FILE_, true},
    {"!keep.txt\n*.txt", "keep.txt", FILE_, true},
    // No rule re-includes a file whose folder is excluded.
    {"node_modules/\n!node_modules/keep.js", "node_modules/keep.js", FILE_, true},
    {"node_modules/*\n!node_modules/keep.js", "node_modules/keep.js", FILE_, false},
    {"node_modules/*\n!node_modules/keep.js", "node_modules/other.js", FILE_, true},
    // Comments, blank lines, escapes, trailing spaces.
    {"# a.txt\n\n", "# a.txt", FILE_, false},
    {"\\#notes", "#notes", FILE_, true},
    {"\\!bang", "!bang", FILE_, true},
    {"a.txt   ", "a.txt", FILE_, true},
    {"a\\ ", "a ", FILE_, true},
    {"a\\ ", "a", FILE_, false},
    {"a\\*b", "a*b", FILE_, true},
    {"a\\*b", "axb", FILE_, false},
    {"a.txt\r\n", "a.txt", FILE_, true},
    // Names are compared with their case.
    {"*.TXT", "a.txt", FILE_, false},
};
// clang-format on

TEST(IgnoreRules, PatternsAndPaths) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(testing::Message() << "rules '" << c.rules << "', path '" << c.path << "'"
                                        << (c.is_folder ? " (folder)" : ""));
        EXPECT_EQ(is_excluded(parse_ignore_text(c.rules), c.path, c.is_folder), c.excluded);
    }
}

TEST(IgnoreRules, TheBuiltInList) {
    struct Named {
        std::string_view path;
        bool is_folder;
        bool excluded;
    };
    constexpr Named NAMES[] = {
        {".git", FOLDER, true},
        {"sub/.git", FOLDER, true},
        {".git/config", FILE_, true},
        {".hg", FOLDER, true},
        {".svn", FOLDER, true},
        {".index.html.swp", FILE_, true},
        {"index.html~", FILE_, true},
        {"#index.html#", FILE_, true},
        {".DS_Store", FILE_, true},
        {"img/Thumbs.db", FILE_, true},
        {".pelterignore", FILE_, true},
        {".env", FILE_, true},
        {".env.local", FILE_, true},
        {"css/.env", FILE_, true},
        // Skin content that only looks alike.
        {"index.html", FILE_, false},
        {".gitkeep", FILE_, false},
        {"a.swp", FILE_, false},
        {"environment.js", FILE_, false},
        {".envrc", FILE_, false},
        {".well-known", FOLDER, false},
        // A worktree's or a submodule's ".git" is a file.
        {".git", FILE_, true},
        {"vendor/lib/.git", FILE_, true},
        // What holds secrets.
        {".htpasswd", FILE_, true},
        {"admin/.htpasswd", FILE_, true},
        {".npmrc", FILE_, true},
        {".ssh", FOLDER, true},
        {".ssh/config", FILE_, true},
        {"id_rsa", FILE_, true},
        {"keys/id_rsa.pub", FILE_, true},
        {"id_ed25519", FILE_, true},
        {"id_ecdsa_sk", FILE_, true},
        // A killed pull's unfinished file.
        {".pelter-4242-7.part", FILE_, true},
        {"pelter-1.part", FILE_, false},
        // The folder's targets file.
        {"pelter.toml", FILE_, true},
        {"sub/pelter.toml", FILE_, true},
        // ...and what only looks alike.
        {".ssh", FILE_, false},
        {"htpasswd.html", FILE_, false},
        {"npmrc.txt", FILE_, false},
        {"my_id_rsa", FILE_, false},
        {"pelter.toml.sample", FILE_, false},
        {".github", FOLDER, false},
    };
    const IgnoreRules rules = default_ignore_rules();
    for (const Named& n : NAMES) {
        SCOPED_TRACE(n.path);
        EXPECT_EQ(is_excluded(rules, n.path, n.is_folder), n.excluded);
    }
}

// Patterns whose stars could each take any part of a name. Tried by
// backtracking, the first takes some 10^20 steps and the nested "**/" ones
// as many; each must come out as a match would say, long before a test's time-out.
TEST(IgnoreRules, StarsThatCouldEachTakeAnyPartOfANameEndSoon) {
    const std::string as(250, 'a');
    std::string folders;
    for (int i = 0; i < 120; ++i) folders += "a/";
    struct Hostile {
        std::string pattern;
        std::string path;
        bool matched;
    };
    const std::vector<Hostile> cases = {
        {"*a*a*a*a*a*a*a*a*a*a*a*a*b", as, false},
        {"*a*a*a*a*a*a*a*a*a*a*a*a*b", as + "b", true},
        {"*?*?*?*?*?*?*?*?*?*?*?*?c", as, false},
        {"*[a]*[a]*[a]*[a]*[a]*[a]*[a]*[a]*b", as, false},
        {"a*a*a*a*a*a*a*a*a*a*a*a*", as, true},
        {"**/a/**/a/**/a/**/a/**/a/**/a/**/b", folders + "c", false},
        {"**/a/**/a/**/a/**/a/**/a/**/a/**/b", folders + "b", true},
        {"**/a*a*a*a*a*a*a*/**/b", folders + as, false},
    };
    for (const Hostile& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(excluded_by_rules(parse_ignore_text(c.pattern), c.path, false), c.matched);
    }
}

TEST(IgnoreRules, APatternGivenAloneMayBeginWithAHash) {
    const auto hashed = parse_ignore_pattern("#*#");
    ASSERT_TRUE(hashed);
    EXPECT_TRUE(is_excluded({*hashed}, "css/#site.css#", false));
    const auto negated = parse_ignore_pattern("!keep/");
    ASSERT_TRUE(negated);
    EXPECT_TRUE(negated->negated && negated->folders_only);
    EXPECT_EQ(negated->pattern, "keep");
    for (const std::string_view nothing : {"", "!", "/", "  "}) EXPECT_FALSE(parse_ignore_pattern(nothing)) << nothing;
}

TEST(IgnoreRules, ParsedRulesKeepTheirKinds) {
    const IgnoreRules rules = parse_ignore_text("!/a/b/\n# c\n\nd\n");
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].pattern, "a/b");
    EXPECT_TRUE(rules[0].negated);
    EXPECT_TRUE(rules[0].folders_only);
    EXPECT_TRUE(rules[0].anchored);
    EXPECT_EQ(rules[1].pattern, "d");
    EXPECT_FALSE(rules[1].negated || rules[1].folders_only || rules[1].anchored);
}

}  // namespace
}  // namespace pelter
