// The text pelter builds for its output: JSON strings and one-line names that
// no server-supplied name can break, and a progress bar that fits its width.
#include "output.hpp"
#include "progress.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace pelter {
namespace {

using namespace std::string_literals;

TEST(OutputText, JsonStringsStayValid) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", R"("plain")"},
        {"quote \" and backslash \\", R"("quote \" and backslash \\")"},
        {"line\nend\r\ttab", R"("line\nend\r\ttab")"},
        {"\x01\x1f"s, R"("\u0001\u001f")"},
        {"nul\0byte"s, R"("nul\u0000byte")"},
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // valid UTF-8 stays as it is
        {"bad \xff byte", R"("bad )" "\xef\xbf\xbd" R"( byte")"},     // U+FFFD
        {"cut \xe2\x82", "\"cut \xef\xbf\xbd\""},
    };
    for (const auto& [text, json] : cases) EXPECT_EQ(json_string(text), json) << text;
}

TEST(OutputText, PlainNamesStayOnOneLine) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"css/site.css", "css/site.css"},
        {"a\tb", R"(a\tb)"},
        {"fake\nline", R"(fake\nline)"},
        {"back\\slash", R"(back\\slash)"},
        {"\x1b[31m", R"(\x1b[31m)"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(plain_name(text), shown) << text;
}

TEST(OutputText, DefaultsInPlainText) {
    DefaultSkins defaults{std::nullopt, {"blue"}, {{"a.example", "blue"}, {"b.example", std::nullopt}}};
    EXPECT_EQ(format_defaults(defaults, false), "(built-in)\na.example\tblue\nb.example\t(inherit)\n");
    EXPECT_EQ(format_files("s", {{"x", std::nullopt}, {"y", 0}}, false), "x\t-\ny\t0\n");
}

TEST(ProgressBar, ShowsTheFilesBeforeTheOneInTransitAndFitsTheWidth) {
    EXPECT_EQ(render_bar("index.html", 1, 4, 80), "[....................] 1/4 index.html");
    EXPECT_EQ(render_bar("b", 3, 4, 80), "[##########..........] 3/4 b");
    EXPECT_EQ(render_bar("b", 5, 4, 80), "[####################] 5/4 b");
    // Too long: the end of the name is kept, behind "...".
    std::string bar = render_bar("very/long/folder/name/file.css", 2, 2, 40);
    EXPECT_EQ(bar, "[##########..........] 2/2 ...e/file.css");
    EXPECT_EQ(bar.size(), 40u);
    // Characters, not bytes, are counted; a control character cannot move the cursor.
    EXPECT_EQ(render_bar("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 1, 1, 31),
              "[....................] 1/1 ...\xc3\xa9");
    EXPECT_EQ(render_bar("a\rb", 1, 1, 80), "[....................] 1/1 a?b");
    EXPECT_EQ(render_bar("x", 1, 1, 5), "[....................] 1/1 ");
}

}  // namespace
}  // namespace pelter
