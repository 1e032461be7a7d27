#include "pelter/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pelter {
namespace {

TEST(CheckUtf8, AcceptsValidText) {
    const std::string valid[] = {
        "",
        "plain ascii text of some length",
        "\xC3\xA9",
        "\xE2\x82\xAC",
        "\xF0\x9F\x98\x80",
        "\xF4\x8F\xBF\xBF",
        "\xED\x9F\xBF",
        std::string("nul\0inside", 10),
    };
    for (const auto& text : valid) EXPECT_TRUE(check_utf8(text)) << text;
}

TEST(CheckUtf8, NamesTheMaximalInvalidPrefixAndWhereItStarts) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\xFF"
         "b",
         "invalid utf-8 sequence of 1 bytes from index 1"},
        {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},          // over-long lead
        {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // over-long
        {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // surrogate
        {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // > U+10FFFF
        {"xy\xE2\x82z", "invalid utf-8 sequence of 2 bytes from index 2"},
        {"\xF0\x9F\x98z", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xC3"
         "a",
         "invalid utf-8 sequence of 1 bytes from index 0"},
        {"0123456789\xC3\xA9\xFE", "invalid utf-8 sequence of 1 bytes from index 12"},
        {"ab\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
        {"\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
        {"\xC3", "incomplete utf-8 byte sequence from index 0"},
    };
    for (const auto& [text, error] : cases) {
        auto checked = check_utf8(text);
        ASSERT_FALSE(checked) << text;
        EXPECT_EQ(checked.error(), error);
    }
}

}  // namespace
}  // namespace pelter
