/*
 * Runs tables of inputs and expected results through the text helpers for escaping, quoting,
 * searching, trimming and lower-casing. Each test walks its own table and prints the input (or the
 * code point) with a mismatch, and EXPECT lets the remaining rows run after one fails. No state
 * passes between tests, so a row can be added or moved freely. Non-ASCII text is written as its
 * UTF-8 bytes, so the tables do not depend on the source file's encoding.
 */
#include "pelter/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pelter {
namespace {

// Rows are filled by position, input first. Tests with another result type or more arguments
// declare their own row type.
struct Case {
    std::string input;
    std::string expected;
};

// An entity already in the input gets no special treatment: its "&" is escaped like any other, so
// "&amp;" becomes "&amp;amp;". Escaping a text twice therefore changes it twice.
TEST(XmlEscape, ReplacesTheFiveCharactersOnce) {
    const Case cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"&amp;", "&amp;amp;"},
        {"<a href=\"x\">it's</a>", "&lt;a href=&quot;x&quot;&gt;it&apos;s&lt;/a&gt;"},
        {"&<>\"'", "&amp;&lt;&gt;&quot;&apos;"},
        {"gr\xC3\xBC\xC3\x9F {}", "gr\xC3\xBC\xC3\x9F {}"},
    };
    for (const auto& c : cases) EXPECT_EQ(xml_escape(c.input), c.expected) << c.input;
}

// The order matters. For a backslash and a quote, escaping the quote first and doubling afterwards
// would give four backslashes and a bare quote, which would end the quoted string early.
TEST(CliQuote, DoublesBackslashesThenEscapesQuotes) {
    const Case cases[] = {
        {"", ""},
        {"Blue", "Blue"},
        {"\\\"", "\\\\\\\""},  // backslash, quote -> three backslashes, quote
        {"a\"b", "a\\\"b"},
        {"c:\\dir\\", "c:\\\\dir\\\\"},
        {"line\nbreak {} \xC3\xA9", "line\nbreak {} \xC3\xA9"},
    };
    for (const auto& c : cases) EXPECT_EQ(cli_quote(c.input), c.expected) << c.input;
}

// The number rows guard the range check: 0x100000000041 cut to 32 bits would be 0x41 and wrongly
// decode to "A". In "&lt&gt;" the unclosed entity stays, and decoding resumes at the next "&".
TEST(UnescapeResult, DecodesEveryEntityAndCharacterReferenceOnce) {
    const Case cases[] = {
        {"&lt;b&gt; &quot;x&quot; &amp;amp;", "<b> \"x\" &amp;"},
        {"&amp;quot;", "&quot;"},  // one pass: the decoded "&" starts nothing
        {"&apos;&amp;&quot;", "'&\""},
        {"", ""},
        {"x&lt;/cliResult&gt;y", "x</cliResult>y"},
        {"&#65;&#x42;&#x63;&#0000067;&#x10FFFF;", "ABcC\xF4\x8F\xBF\xBF"},
        {"&#xe9;&#233;&#x20AC;&#x1F600;", "\xC3\xA9\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"&#9;&#10;&#x7F;", "\t\n\x7F"},
        // Not a character, not an entity or not closed: kept as written.
        {"&#0;&#x0;&#xD800;&#xDFFF;&#55296;&#x110000;&#1114112;",
         "&#0;&#x0;&#xD800;&#xDFFF;&#55296;&#x110000;&#1114112;"},
        {"&#;&#x;&#12a;&#xG1;&#X41;&#-1;&#+1;", "&#;&#x;&#12a;&#xG1;&#X41;&#-1;&#+1;"},
        {"&#99999999999999999999;&#x100000000041;", "&#99999999999999999999;&#x100000000041;"},
        {"&nbsp;&AMP;&ampx;&quot", "&nbsp;&AMP;&ampx;&quot"},
        {"a & b; c &", "a & b; c &"},
        {"&&lt;;", "&<;"},
        {"&lt&gt;", "&lt>"},
    };
    for (const auto& c : cases) EXPECT_EQ(unescape_result(c.input), c.expected) << c.input;
}

// The result is a byte offset into the whole text, quoted parts included: in x="k=";k=1 the "k="
// at 3 lies inside quotes, so the answer is 7. An empty search text is found at 0.
TEST(FindUnquoted, SkipsDoubleQuotedStringsWithTheirEscapes) {
    struct FindCase {
        std::string text;
        std::string what;
        std::size_t expected;
    };
    constexpr std::size_t none = std::string_view::npos;
    const FindCase cases[] = {
        {"a;b", ";", 1},
        {"\"a;b\";c", ";", 5},
        {"\"a\\\";b\";c", ";", 7},  // the string "a\";b" holds an escaped quote
        {"\"a\\\\\";b", ";", 5},    // "a\\" ends at the quote after an escaped backslash
        {"\"open;", ";", none},     // a string that is not closed runs to the end
        {"x=\"k=\";k=1", "k=", 7},
        {"\"\"k", "k", 2},
        {"abc", "", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(find_unquoted(c.text, c.what), c.expected) << c.text;
}

// The key is matched as plain, case-sensitive text, with no check of what stands before it, so
// "SkinName=" also matches the end of "OldSkinName=". A missing key gives nullopt, an empty value
// gives "". Without a semicolon the value runs to the end, closing brace included.
TEST(FieldValue, TakesTheTrimmedTextUpToTheNextSemicolon) {
    struct FieldCase {
        std::string text;
        std::string key;
        std::optional<std::string> expected;
    };
    const FieldCase cases[] = {
        {"{SkinName=  Blue ;X=1;}", "SkinName=", "Blue"},
        {"{SkinName=Blue}", "SkinName=", "Blue}"},
        {"{A=1;}", "SkinName=", std::nullopt},
        {"{SkinName=;}", "SkinName=", ""},
        {"{OldSkinName=A;SkinName=B;}", "SkinName=", "A"},
        {"{STFileSize=#10;X=#T1;}", "STFileSize=#", "10"},
        {"skinname=x;", "SkinName=", std::nullopt},
        {"K=\xE2\x80\x83v\xC2\xA0;", "K=", "v"},
        // Quoted strings are read whole: their ";" ends nothing, their keys are no keys.
        {"{SkinName=\"dark;v2\";X=1;}", "SkinName=", "\"dark;v2\""},
        {"{X=\"SkinName=a;\";SkinName=b;}", "SkinName=", "b"},
        {"{SkinName=\"a\\\";b\";}", "SkinName=", "\"a\\\";b\""},
    };
    for (const auto& c : cases) EXPECT_EQ(field_value(c.text, c.key), c.expected) << c.text;
}

TEST(WhiteSpace, IsExactlyTheUnicodeWhiteSpaceSet) {
    const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                              0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    // The cast is needed because C++20 deletes the stream operator for char32_t on a narrow
    // stream.
    for (const char32_t c : white) EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
    // Neighbours and look-alikes that are not White_Space.
    const char32_t other[] = {0x08,   0x0E,   0x1C,   0x1F,   0x21,   0x84,   0x86,   0x9F,  0x200B,
                              0x200C, 0x2060, 0x180E, 0xFEFF, 0x3001, 0x1FFF, 0x2027, 0x202A};
    for (const char32_t c : other) EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

// White space between words stays. Trimming has to go by code point, since the bytes 0x85 and 0xA0
// also occur inside letters.
TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
    const Case cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"  a b  ", "a b"},
        {"\xC2\xA0x\xC2\x85", "x"},                                  // U+00A0, U+0085
        {"\xE3\x80\x80x\xE2\x80\xAF\xE2\x81\x9F", "x"},              // U+3000, U+202F, U+205F
        {"\xE1\x9A\x80x\xE2\x80\xA8\xE2\x80\xA9", "x"},              // U+1680, U+2028, U+2029
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not white space
        {"\xC3\xA0", "\xC3\xA0"},                                    // à ends in 0xA0 but is a letter
        {"x\xE2\x80\x8A", "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.input), c.expected) << c.input;
}

// The result can be longer than the input: the two bytes of U+0130 become three, so lowering in
// place would not do.
TEST(ToLower, UsesTheFullUnicodeMapping) {
    const Case cases[] = {
        {"ABC.css", "abc.css"},
        {"\xC3\x84RGER", "\xC3\xA4rger"},  // Ä
        {"\xCE\xA3\xCE\x9F\xCE\xA6", "\xCF\x83\xCE\xBF\xCF\x86"},
        {"\xC4\xB0", "i\xCC\x87"},  // İ maps to two code points
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(to_lower(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace pelter
