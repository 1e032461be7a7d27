#include "pelter/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pelter {
namespace {

struct Case {
    std::string input;
    std::string expected;
};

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

TEST(UnescapeResult, DecodesOnlyQuotAndAmp) {
    const Case cases[] = {
        {"&lt;b&gt; &quot;x&quot; &amp;amp;", "&lt;b&gt; \"x\" &amp;"},
        {"&amp;quot;", "&quot;"},
        {"&apos;&amp;&quot;", "&apos;&\""},
        {"", ""},
        {"&quot", "&quot"},
    };
    for (const auto& c : cases) EXPECT_EQ(unescape_result(c.input), c.expected) << c.input;
}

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
    };
    for (const auto& c : cases) EXPECT_EQ(field_value(c.text, c.key), c.expected) << c.text;
}

TEST(WhiteSpace, IsExactlyTheUnicodeWhiteSpaceSet) {
    const char32_t white[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680,
                              0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (const char32_t c : white) EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
    // Neighbours and look-alikes that are not White_Space.
    const char32_t other[] = {0x08, 0x0E, 0x1C, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0x200B,
                              0x200C, 0x2060, 0x180E, 0xFEFF, 0x3001, 0x1FFF, 0x2027, 0x202A};
    for (const char32_t c : other) EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
    const Case cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"  a b  ", "a b"},
        {"\xC2\xA0x\xC2\x85", "x"},                        // U+00A0, U+0085
        {"\xE3\x80\x80x\xE2\x80\xAF\xE2\x81\x9F", "x"},    // U+3000, U+202F, U+205F
        {"\xE1\x9A\x80x\xE2\x80\xA8\xE2\x80\xA9", "x"},    // U+1680, U+2028, U+2029
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not white space
        {"\xC3\xA0", "\xC3\xA0"},                          // à ends in 0xA0 but is a letter
        {"x\xE2\x80\x8A", "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.input), c.expected) << c.input;
}

TEST(ToLower, UsesTheFullUnicodeMapping) {
    const Case cases[] = {
        {"ABC.css", "abc.css"},
        {"\xC3\x84RGER", "\xC3\xA4rger"},       // Ä
        {"\xCE\xA3\xCE\x9F\xCE\xA6", "\xCF\x83\xCE\xBF\xCF\x86"},
        {"\xC4\xB0", "i\xCC\x87"},              // İ maps to two code points
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(to_lower(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace pelter
