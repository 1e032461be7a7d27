// Path bytes to text: invalid UTF-8 to U+FFFD, file URIs to paths.
#include "apps/pelter-gui/ui/folder_picker.hpp"
#include "pelter/utf8.hpp"

#include <gtest/gtest.h>

namespace pelter::test {
namespace {

// The replacement character U+FFFD encoded in UTF-8.
const std::string FFFD = "\xEF\xBF\xBD";

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSequence) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Valid sequences of two, three and four bytes pass unchanged. A sequence cut short gives one
    // replacement, but bytes that can never begin or continue a valid one are replaced singly, so
    // C0 AF gives two. The literal before "b" is split because a hex escape would swallow that
    // letter as another digit.
    const Case cases[] = {
        {"", ""},
        {"/home/ana/skins", "/home/ana/skins"},
        {"caf\xC3\xA9 \xCE\xB1\xD0\x96 \xE2\x80\x94 \xF0\x9F\x98\x80",
         "caf\xC3\xA9 \xCE\xB1\xD0\x96 \xE2\x80\x94 \xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + FFFD + "b"},
        {"\xC3", FFFD},  // cut short at the end
        {"\xE2\x80"
         "x",
         FFFD + "x"},                                     // one replacement for the truncated sequence
        {"\xC0\xAF", FFFD + FFFD},                        // overlong
        {"\xED\xA0\x80", FFFD + FFFD + FFFD},             // surrogate
        {"\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},  // above U+10FFFF
        {"\x80\x80", FFFD + FFFD},
    };
    for (const Case& c : cases) EXPECT_EQ(to_utf8_lossy(c.in), c.out) << c.in;
}

TEST(FileUri, PercentDecodedPathWithReplacementCharacters) {
    EXPECT_EQ(ui::path_from_file_uri("file:///home/ana/my%20skins").value(), "/home/ana/my skins");
    EXPECT_EQ(ui::path_from_file_uri("file://localhost/srv").value(), "/srv");
    // Decoding comes first: %FF becomes an invalid byte and is then replaced, %41 becomes "A".
    EXPECT_EQ(ui::path_from_file_uri("file:///x/caf%C3%A9/%FF%41").value(), "/x/caf\xC3\xA9/" + FFFD + "A");
    // Decoded once only; an escape without hex digits stays as written.
    EXPECT_EQ(ui::path_from_file_uri("file:///100%25/%zz").value(), "/100%/%zz");
    EXPECT_FALSE(ui::path_from_file_uri("https://example.com/x").has_value());
    EXPECT_FALSE(ui::path_from_file_uri("file://otherhost/x").has_value());
}

}  // namespace
}  // namespace pelter::test
