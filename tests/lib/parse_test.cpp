#include "pelter/parse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelter {
namespace {

using Names = std::vector<std::string>;

TEST(ParseNameList, TrimsUnwrapsSplitsAndDropsEmptyNames) {
    const std::pair<std::string, Names> cases[] = {
        {"()", {}},
        {"", {}},
        {"(Blue, \"Dark Red\",,green)", {"Blue", "Dark Red", "green"}},
        {"((a))", {"a"}},
        {"  (one)\n", {"one"}},
        {"(\"a,b\")", {"a", "b"}},            // a comma always splits
        {"(\"\"x\"\", \"\")", {"x"}},
        {"(x\\\"y)", {"x\\\"y"}},             // escapes are not decoded
        {"(\xC2\xA0" "a\xE3\x80\x80)", {"a"}},
    };
    for (const auto& [text, names] : cases) EXPECT_EQ(parse_name_list(text), names) << text;
}

TEST(ParseSkinFiles, ReadsDictionaryEntriesAndSortsThem) {
    using Files = std::vector<SkinFile>;
    const std::pair<std::string, Files> cases[] = {
        {"{}", {}},
        {"", {}},
        {"{\"b.css\"={STFileSize=#10;X=#T1;};A.html={STFileSize=#5;};sub=x;}",
         {{"A.html", 5}, {"b.css", 10}}},
        {"{a=}", {}},
        {"{a={STFileSize=#1;};b=}", {{"a", 1}}},
        {"{n={X=1;};}", {{"n", std::nullopt}}},
        {"{=x;\"\"={STFileSize=#1;};k={STFileSize=#2;}}", {{"k", 2}}},
        {"{big={STFileSize=#18446744073709551615;};over={STFileSize=#18446744073709551616;}}",
         {{"big", 18446744073709551615ull}, {"over", std::nullopt}}},
        {"{open={STFileSize=#3;", {{"open", 3}}},       // value runs to the end
        {"{x={a={STFileSize=#4;};};y={STFileSize=#9;}}",
         {{"x", 4}, {"};y", 9}}},                         // "{" does not nest
        {"  {\n\tz={STFileSize=#1;};\r\n ;Y={STFileSize=#2;};}  ", {{"Y", 2}, {"z", 1}}},
        {"noequals", {}},
    };
    for (const auto& [text, files] : cases) EXPECT_EQ(parse_skin_files(text), files) << text;
}

TEST(ParseSkinFiles, SizeTextMustBeAnOptionalPlusAndDigits) {
    const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
        {"+7", 7}, {"7", 7}, {" 42 ", 42}, {"-7", std::nullopt}, {"7 kB", std::nullopt},
        {"+", std::nullopt}, {"", std::nullopt}, {"0x10", std::nullopt}, {"++7", std::nullopt},
        {"007", 7},
    };
    for (const auto& [size_text, size] : cases) {
        const auto files = parse_skin_files("{f={STFileSize=#" + size_text + ";};}");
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
    EXPECT_EQ(names(parse_skin_files("{b={};A={};a={};}")), (Names{"A", "a", "b"}));
    EXPECT_EQ(names(parse_skin_files("{b={};a={};A={};}")), (Names{"a", "A", "b"}));
    // A prefix comes first; lower-casing is Unicode-wide (Ä sorts with ä, after z).
    EXPECT_EQ(names(parse_skin_files("{ab={};\xC3\x84={};a={};Z={};\xC3\xA4x={};}")),
              (Names{"a", "ab", "Z", "\xC3\x84", "\xC3\xA4x"}));
}

TEST(ParseSkinName, TakesSkinNameFromTheResult) {
    auto reply = [](std::string_view result) {
        return "<cliResult id=\"3\">" + std::string(result) + "</cliResult>";
    };
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {reply("{SkinName=\"Blue\";Other=1;}"), "Blue"},
        {reply("{SkinName=\"\";}"), std::nullopt},
        {reply("{SkinName=;}"), std::nullopt},
        // Escaped as the server sends it: an entity's ";" does not end the value.
        {reply("{SkinName=&quot;Dark Red&quot;;}"), "Dark Red"},
        {reply("{SkinName=&quot;A&amp;B&quot;;Other=&quot;x&quot;;}"), "A&B"},
        {reply("{OldSkinName=&quot;&quot;;SkinName=&quot;B&quot;;}"), std::nullopt},
        {reply("{SkinName=\" &quot; \";}"), std::nullopt},
        {reply("{SkinName= a&quot;b ;}"), "ab"},
        {reply("{Other=1;}"), std::nullopt},
        {"<response id=\"3\"/>", std::nullopt},
    };
    for (const auto& [message, name] : cases) EXPECT_EQ(parse_skin_name(message), name) << message;
}

}  // namespace
}  // namespace pelter
