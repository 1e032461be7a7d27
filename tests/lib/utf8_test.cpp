/*
 * Checks UTF-8 validation in two forms: check_utf8, which takes a whole text, and Utf8Stream,
 * which is fed pieces and gives its verdict from finish. The first two tests pin down check_utf8
 * alone, on text it accepts and on the exact wording of its errors. The last takes check_utf8's
 * answer as the reference for the stream, so it shows that the two agree, not that either is
 * right.
 */
#include "pelter/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pelter {
namespace {

// Includes the edges of the valid range: U+D7FF, the last before the surrogates, and U+10FFFF. The
// text with a zero byte needs its length given, or the string would end at "nul".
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

// The length counts the bytes that could still have begun a valid sequence: E2 82 before "z" gives
// 2, but E0 80 gives 1, as 80 cannot follow E0. "Incomplete" means the text ended first. Literals
// are split where a following "a" or "b" would be read as part of the hex escape.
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

// Checking in pieces names the fault check_utf8 names, wherever the pieces
// are cut: inside a sequence, at its last byte, after it.
TEST(CheckUtf8, CheckingInPiecesMatchesCheckingWholeAtEveryCut) {
    const std::string texts[] = {
        "plain ascii",
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 end",
        "a\xFF\x62",
        "ab\xE2\x82",
        "ab\xF0\x9F\x98",
        "x\xE0\x80\x80",
        "xy\xF4\x90\x80\x80",
        "\xED\xA0\x80 surrogate",
        "\xC3",
        "\xC3\xA9\xC3",
    };
    for (const std::string& text : texts) {
        const auto whole = check_utf8(text);
        for (std::size_t first = 0; first <= text.size(); ++first) {
            // Starting at `first` makes the middle piece empty at times, and the outer pieces can
            // be empty too, so feeding nothing must change nothing.
            for (std::size_t second = first; second <= text.size(); ++second) {
                Utf8Stream stream;
                stream.feed(std::string_view(text).substr(0, first));
                stream.feed(std::string_view(text).substr(first, second - first));
                stream.feed(std::string_view(text).substr(second));
                // A sequence left open shows only here, since more bytes might have completed it.
                const auto got = stream.finish();
                SCOPED_TRACE(testing::Message()
                             << testing::PrintToString(text) << " cut at " << first << ", " << second);
                // Must stop the test on a mismatch: error() may be read below only if both checks
                // failed.
                ASSERT_EQ(got.has_value(), whole.has_value());
                if (!whole) {
                    EXPECT_EQ(got.error(), whole.error());
                }
            }
        }
    }
}

}  // namespace
}  // namespace pelter
