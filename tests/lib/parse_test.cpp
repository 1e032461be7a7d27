/*
 * These table-driven tests pin how reply text becomes values: a list of names, a sorted list of
 * files with optional sizes, and an optional skin name. Most of them loop over pairs of input and
 * expected value and print the input when a row fails. The name and file parsers get text whose
 * entities are already decoded, while parse_skin_name gets a whole message and has to find the
 * result, decode it and read the value itself. Quoted text follows the same rule in the three
 * parsers: separators inside it do not count, and backslash escapes are resolved.
 */
#include "pelter/parse.hpp"
#include "pelter/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelter {
namespace {

using Names = std::vector<std::string>;

TEST(ParseNameList, TrimsUnwrapsSplitsAndDropsEmptyNames) {
    // Trimming must know Unicode white space: the last row pads the name with a no-break space (C2
    // A0) and an ideographic space (E3 80 80). Its literal is split before the a because a hex
    // escape takes every hex digit that follows, so \xA0a would be one oversized escape. In the
    // row that expects x, the empty quoted pieces join with x into one name, while the lone ""
    // after the comma is an empty name and is dropped.
    const std::pair<std::string, Names> cases[] = {
        {"()", {}},
        {"", {}},
        {"(Blue, \"Dark Red\",,green)", {"Blue", "Dark Red", "green"}},
        {"((a))", {"a"}},
        {"  (one)\n", {"one"}},
        {"(\"\"x\"\", \"\")", {"x"}},
        {"(\xC2\xA0"
         "a\xE3\x80\x80)",
         {"a"}},
    };
    for (const auto& [text, names] : cases) EXPECT_EQ(parse_name_list(text), names) << text;
}

TEST(ParseNameList, ReadsQuotedNamesWholeWithTheirEscapes) {
    const std::pair<std::string, Names> cases[] = {
        {"(\"Blue, dark\",\"say \\\"hi\\\"\",\"dark;v2\",\"(paren)\")",
         {"Blue, dark", "say \"hi\"", "dark;v2", "(paren)"}},
        {"(\"back\\\\slash\",\"a=b{c}\",plain-1.x)", {"back\\slash", "a=b{c}", "plain-1.x"}},
        {"(\"tab\\there\\nnl\\r\\x1b\\x7f\\x00\")", {std::string("tab\there\nnl\r\x1b\x7f\0", 15)}},
        {"(\" spaced \", \"\xC3\xBC\")", {" spaced ", "\xC3\xBC"}},
        {"(\"a\" \"b\")", {"a b"}},    // pieces of one name join
        {"(\"open, x)", {"open, x"}},  // not closed: runs to the end
        // Escapes it does not know stay as written; \xHH only below 0x80.
        {"(\"\\q\\x4\\xff\\x41\\\xC3\xA9\")", {"\\q\\x4\\xffA\\\xC3\xA9"}},
        {"(x\\\"y\")", {"x\\y"}},  // a quote opens a string anywhere
    };
    for (const auto& [text, names] : cases) EXPECT_EQ(parse_name_list(text), names) << text;
}

TEST(ParseNameList, EntitiesAreDecodedBeforeTheNotationIsRead) {
    // "amp&lt;" and "a&quot;b" are the names themselves, not escapes.
    const std::string xml =
        "(&quot;amp&amp;lt;&quot;,&quot;a&amp;quot;b&quot;,"
        "&quot;x&lt;/cliResult&gt;y&quot;,&quot;q\\&quot;&quot;)";
    // Entities must be decoded exactly once. The first name arrives as amp&amp;lt; and one pass
    // gives amp&lt;, which is the name; a second pass would turn it into amp<.
    EXPECT_EQ(parse_name_list(unescape_result(xml)), (Names{"amp&lt;", "a&quot;b", "x</cliResult>y", "q\""}));
}

TEST(ParseSkinFiles, ReadsDictionaryEntriesAndSortsThem) {
    using Files = std::vector<SkinFile>;
    // An entry whose value is no braced block, such as sub=x, gives no file, but a block without a
    // usable size gives a file with no size. 18446744073709551615 is the largest 64-bit value, and
    // one more must give no size rather than wrap to 0. In the row about nesting, the value of x
    // ends at the first closing brace, so the text left over becomes part of the next key, "};y".
    const std::pair<std::string, Files> cases[] = {
        {"{}", {}},
        {"", {}},
        {"{\"b.css\"={STFileSize=#10;X=#T1;};A.html={STFileSize=#5;};sub=x;}", {{"A.html", 5}, {"b.css", 10}}},
        {"{a=}", {}},
        {"{a={STFileSize=#1;};b=}", {{"a", 1}}},
        {"{n={X=1;};}", {{"n", std::nullopt}}},
        {"{=x;\"\"={STFileSize=#1;};k={STFileSize=#2;}}", {{"k", 2}}},
        {"{big={STFileSize=#18446744073709551615;};over={STFileSize=#18446744073709551616;}}",
         {{"big", 18446744073709551615ull}, {"over", std::nullopt}}},
        {"{open={STFileSize=#3;", {{"open", 3}}},                                  // value runs to the end
        {"{x={a={STFileSize=#4;};};y={STFileSize=#9;}}", {{"x", 4}, {"};y", 9}}},  // "{" does not nest
        {"  {\n\tz={STFileSize=#1;};\r\n ;Y={STFileSize=#2;};}  ", {{"Y", 2}, {"z", 1}}},
        {"noequals", {}},
    };
    for (const auto& [text, files] : cases) EXPECT_EQ(parse_skin_files(text), files) << text;
}

TEST(ParseSkinFiles, ReadsQuotedKeysAndValuesWhole) {
    using Files = std::vector<SkinFile>;
    // Inside quotes the characters = ; { and } are plain text, both in keys and in values. The
    // last row has a quoted STFileSize=#9 ahead of the real one, and the size must be 2. The
    // expected files stand in sorted order, not in the order of the input.
    const std::pair<std::string, Files> cases[] = {
        {"{\"js/app.QmFzZTY0==.js\"={STFileSize=#3;};\"a}b.css\"={STFileSize=#1;};"
         "\"x</cliResult>y.css\"={STFileSize=#2;};\"quote\\\"d.css\"={STFileSize=#5;};"
         "\"back\\\\slash.css\"={STFileSize=#6;};\"semi;colon\"={STFileSize=#7;};"
         "\"brace{.css\"={X=\"};\";STFileSize=#4;};}",
         {{"a}b.css", 1},
          {"back\\slash.css", 6},
          {"brace{.css", 4},
          {"js/app.QmFzZTY0==.js", 3},
          {"quote\"d.css", 5},
          {"semi;colon", 7},
          {"x</cliResult>y.css", 2}}},
        {"{\"tab\\t\\nx\"={STFileSize=#1;};}", {{"tab\t\nx", 1}}},
        {"{\"skip=me\"=\"a;b\";k={STFileSize=#2;};}", {{"k", 2}}},
        {"{k={X=\"STFileSize=#9;\";STFileSize=#2;};}", {{"k", 2}}},
    };
    for (const auto& [text, files] : cases) EXPECT_EQ(parse_skin_files(text), files) << text;
}

TEST(ParseSkinFiles, CountsTheEntriesItCannotRead) {
    // A block without a size, as in a={}, is readable and does not count. What counts is an entry
    // with no braced value, no = or an empty key. The last row gives 2 because the quoted ; and =
    // split nothing: "b;c"=x and "d=e"="f;g" are one entry each.
    const std::pair<std::string, std::size_t> cases[] = {
        {"{}", 0},
        {"{a={};b={STFileSize=#1;};}", 0},
        {"{\"b.css\"={STFileSize=#10;X=#T1;};A.html={STFileSize=#5;};sub=x;}", 1},
        {"{a={};\"\"={};}", 1},
        {"{a={};junk}", 1},
        {"{a={};b=}", 1},
        {"{\"b;c\"=x;a={};\"d=e\"=\"f;g\";}", 2},
    };
    for (const auto& [text, unreadable] : cases) {
        const SkinFileListing listing = parse_skin_file_listing(text);
        EXPECT_EQ(listing.unreadable_entries, unreadable) << text;
        // Both entry points must agree on the files, whatever the count of unreadable entries is.
        EXPECT_EQ(listing.files, parse_skin_files(text)) << text;
    }
}

TEST(ParseSkinFiles, SizeTextMustBeAnOptionalPlusAndDigits) {
    // Blanks around the number are allowed and leading zeros are harmless, so 007 is 7 and not
    // octal. A sign other than a single plus, a unit or a hex prefix makes the whole size unknown
    // instead of giving the digits read so far.
    const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
        {"+7", 7},           {"7", 7},           {" 42 ", 42},           {"-7", std::nullopt},  {"7 kB", std::nullopt},
        {"+", std::nullopt}, {"", std::nullopt}, {"0x10", std::nullopt}, {"++7", std::nullopt}, {"007", 7},
    };
    for (const auto& [size_text, size] : cases) {
        const auto files = parse_skin_files("{f={STFileSize=#" + size_text + ";};}");
        // A bad size must not drop the file. The assertion also guards the access to files[0]
        // below.
        ASSERT_EQ(files.size(), 1u) << size_text;
        EXPECT_EQ(files[0], (SkinFile{"f", size})) << size_text;
    }
}

TEST(ParseSkinFiles, SortIgnoresCaseAndKeepsServerOrderForTies) {
    auto names = [](const std::vector<SkinFile>& files) {
        Names out;
        for (const auto& f : files) out.push_back(f.name);
        return out;
    };
    // A and a compare equal, so their order in the input decides. This line and the next swap the
    // two, which a sort that is not stable, or one that falls back on byte order, would fail.
    EXPECT_EQ(names(parse_skin_files("{b={};A={};a={};}")), (Names{"A", "a", "b"}));
    EXPECT_EQ(names(parse_skin_files("{b={};a={};A={};}")), (Names{"a", "A", "b"}));
    // A prefix comes first; lower-casing is Unicode-wide (Ä sorts with ä, after z).
    EXPECT_EQ(names(parse_skin_files("{ab={};\xC3\x84={};a={};Z={};\xC3\xA4x={};}")),
              (Names{"a", "ab", "Z", "\xC3\x84", "\xC3\xA4x"}));
}

TEST(ParseSkinName, TakesSkinNameFromTheResult) {
    auto reply = [](std::string_view result) { return "<cliResult id=\"3\">" + std::string(result) + "</cliResult>"; };
    // The value runs to the first ; outside quotes or to the end, which is why Blue} keeps its
    // brace. An empty value, quoted or not, means no name. The search accepts SkinName= at the end
    // of a longer key, so the OldSkinName row stops at that empty value and does not go on to B; a
    // SkinName= inside a quoted value is passed over.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {reply("{SkinName=\"Blue\";Other=1;}"), "Blue"},
        {reply("{SkinName=\"\";}"), std::nullopt},
        {reply("{SkinName=;}"), std::nullopt},
        // Escaped as the server sends it: an entity's ";" does not end the value.
        {reply("{SkinName=&quot;Dark Red&quot;;}"), "Dark Red"},
        {reply("{SkinName=&quot;A&amp;B&quot;;Other=&quot;x&quot;;}"), "A&B"},
        {reply("{OldSkinName=&quot;&quot;;SkinName=&quot;B&quot;;}"), std::nullopt},
        {reply("{SkinName=  Blue  ;}"), "Blue"},
        {reply("{SkinName=Blue}"), "Blue}"},
        {reply("{Other=1;}"), std::nullopt},
        // Quoted names are read whole, with their escapes, after the entities.
        {reply("{SkinName=&quot;dark;v2&quot;;}"), "dark;v2"},
        {reply("{SkinName=&quot;Blue, dark&quot;;X=1;}"), "Blue, dark"},
        {reply("{SkinName=&quot;say \\&quot;hi\\&quot;&quot;;}"), "say \"hi\""},
        {reply("{SkinName=&quot;back\\\\slash&quot;;}"), "back\\slash"},
        {reply("{SkinName=&quot;amp&amp;lt;&quot;;}"), "amp&lt;"},
        {reply("{SkinName=&quot;a&amp;quot;b&quot;;}"), "a&quot;b"},
        {reply("{SkinName=&quot; x &quot;;}"), " x "},
        {reply("{SkinName=&quot;&lt;/cliResult&gt;&quot;;}"), "</cliResult>"},
        {reply("{Other=&quot;SkinName=x;&quot;;SkinName=real;}"), "real"},
        {"<response id=\"3\"/>", std::nullopt},
    };
    for (const auto& [message, name] : cases) EXPECT_EQ(parse_skin_name(message), name) << message;
}

}  // namespace
}  // namespace pelter
