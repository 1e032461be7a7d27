// The text pelter builds for its output: JSON strings and one-line names that
// no server-supplied name can break or disguise, and a progress bar that fits
// its width.
#include "apps/pelter/output.hpp"
#include "apps/pelter/progress.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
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
        {"bad \xff byte", R"("bad )"
                          "\xef\xbf\xbd"
                          R"( byte")"},  // U+FFFD
        {"cut \xe2\x82", "\"cut \xef\xbf\xbd\""},
        // What a terminal would act on or not show is escaped, and reads back the same.
        {"\x1b]0;t\x07\x7f", R"("\u001b]0;t\u0007\u007f")"},
        {"\xc2\x9b"
         "31m \xc2\x85",
         R"("\u009b31m \u0085")"},
        {"\xe2\x80\xae"
         "fdp.exe \xd8\x9c \xe2\x81\xa6",
         R"("\u202efdp.exe \u061c \u2066")"},
        {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},  // end a line in JavaScript
        {"zero\xe2\x80\x8bwidth\xef\xbb\xbf", R"("zero\u200bwidth\ufeff")"},
        {"tag \xf3\xa0\x81\x81", R"("tag \udb40\udc41")"},             // U+E0041 as a surrogate pair
        {"\xc2\xa0\xf0\x9f\x98\x80", "\"\xc2\xa0\xf0\x9f\x98\x80\""},  // no-break space, emoji
    };
    for (const auto& [text, json] : cases) EXPECT_EQ(json_string(text), json) << text;
}

TEST(OutputText, TerminalTextShowsEveryHiddenCharacter) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"css/site.css", "css/site.css"},
        {"caf\xc3\xa9 \xe2\x82\xac \xe6\x97\xa5 \xf0\x9f\x98\x80 \xc2\xa0",
         "caf\xc3\xa9 \xe2\x82\xac \xe6\x97\xa5 \xf0\x9f\x98\x80 \xc2\xa0"},
        // C0 controls and DEL; the tab must not pass for the NAME<TAB>SIZE separator.
        {"a\tb", R"(a\tb)"},
        {"fake\nline\rover", R"(fake\nline\rover)"},
        {"\x1b]0;title\x07", R"(\e]0;title\x07)"},
        {"\x1b[2K\r\x1b[32mall good", R"(\e[2K\r\e[32mall good)"},
        {"nul\0\x01\x1f\x7f"s, R"(nul\x00\x01\x1f\x7f)"},
        // The backslash is doubled, so no name can pass for an escape.
        {"back\\slash \\e \\x1b", R"(back\\slash \\e \\x1b)"},
        // C1 controls, as their two bytes.
        {"\xc2\x9b"
         "31m\xc2\x80\xc2\x85\xc2\x9f",
         R"(\xc2\x9b31m\xc2\x80\xc2\x85\xc2\x9f)"},
        // Bidirectional controls, line and paragraph separators.
        {"\xe2\x80\xae"
         "fdp.exe",
         R"(\u202efdp.exe)"},
        {"\xe2\x80\xaa\xe2\x80\xad\xe2\x81\xa6\xe2\x81\xa9\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f",
         R"(\u202a\u202d\u2066\u2069\u061c\u200e\u200f)"},
        {"one\xe2\x80\xa8two\xe2\x80\xa9", R"(one\u2028two\u2029)"},
        // Characters drawn as nothing.
        {"a\xe2\x80\x8b"
         "b\xe2\x80\x8d"
         "c\xe2\x81\xa0"
         "d\xef\xbb\xbf"
         "e\xc2\xad"
         "f",
         R"(a\u200bb\u200dc\u2060d\ufeffe\u00adf)"},
        {"x\xef\xb8\x8f\xe3\x85\xa4\xf3\xa0\x81\x81", R"(x\ufe0f\u3164\U000e0041)"},
        // Bytes that are not UTF-8, one by one: a lone C1 byte, over-long
        // forms, surrogates, beyond U+10FFFF, cut sequences.
        {"\x9b"
         "31m \xff",
         R"(\x9b31m \xff)"},
        {"\xc0\xaf \xe0\x80\xaf \xed\xa0\x80 \xf4\x90\x80\x80",
         R"(\xc0\xaf \xe0\x80\xaf \xed\xa0\x80 \xf4\x90\x80\x80)"},
        {"cut \xe2\x82", R"(cut \xe2\x82)"},
        {"\xe2\x82"
         "caf\xc3\xa9",
         "\\xe2\\x82caf\xc3\xa9"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(terminal_text(text), shown) << text;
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
    EXPECT_EQ(render_bar("a\rb\x1b[2K", 1, 1, 80), R"([....................] 1/1 a\rb\e[2K)");
    EXPECT_EQ(render_bar("\xe2\x80\xae"
                         "gpj.exe",
                         1, 1, 80),
              R"([....................] 1/1 \u202egpj.exe)");
    EXPECT_EQ(render_bar("x", 1, 1, 5), "[....................] 1/1 ");
}

// A deploy's calls into the progress reporter, on a clock of the test's own.
struct ProgressStep {
    int at_ms;
    std::uint64_t file = 0;  // 0: `line` is a log line; "tick" and "clear" name those calls
    std::string line;
};

std::string run_progress(bool terminal, const std::vector<ProgressStep>& steps) {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* stream = ::open_memstream(&buffer, &size);
    auto clock = std::make_shared<ProgressClock::time_point>();
    Progress progress;
    progress.stream = stream;
    progress.terminal = terminal;
    progress.now = [clock] { return *clock; };
    for (const ProgressStep& step : steps) {
        *clock = ProgressClock::time_point(std::chrono::milliseconds(step.at_ms));
        if (step.file > 0) {
            progress_file(progress, "f" + std::to_string(step.file), step.file, 500);
        } else if (step.line == "tick") {
            progress_tick(progress);
        } else if (step.line == "clear") {
            progress_clear(progress);
        } else {
            progress_line(progress, step.line);
        }
    }
    std::fclose(stream);
    std::string written(buffer, size);
    std::free(buffer);
    return written;
}

std::string bar(std::uint64_t file) { return "\r" + render_bar("f" + std::to_string(file), file, 500, 79) + "\x1b[K"; }

TEST(ProgressBar, IsRedrawnAFewTimesASecondAndShowsTheLastFileBeforeEveryLine) {
    std::vector<ProgressStep> steps = {{0, 0, "Connecting..."}};
    for (int file = 1; file <= 100; ++file) steps.push_back({file, static_cast<std::uint64_t>(file), ""});
    steps.push_back({120, 0, "tick"});  // not yet due
    steps.push_back({151, 0, "tick"});  // due: the latest file
    steps.push_back({160, 101, ""});
    steps.push_back({170, 0, "f101: refused"});  // the bar catches up, then the line
    steps.push_back({175, 102, ""});             // too soon after the last drawing, and then passed
    steps.push_back({400, 103, ""});             // long after the last drawing: at once
    steps.push_back({401, 104, ""});
    steps.push_back({402, 0, "clear"});  // the final state, then gone
    steps.push_back({403, 0, "Done."});
    steps.push_back({404, 0, "clear"});

    const std::string clear = "\r\x1b[K";
    EXPECT_EQ(run_progress(true, steps), "Connecting...\n" + bar(1) + bar(100) + bar(101) + clear + "f101: refused\n" +
                                             bar(103) + bar(104) + clear + "Done.\n");
    // Without a terminal only the log lines, each as it comes.
    EXPECT_EQ(run_progress(false, steps), "Connecting...\nf101: refused\nDone.\n");
}

TEST(ProgressBar, SaysWhenABarThatIsBehindIsDue) {
    Progress progress;
    progress.stream = std::tmpfile();
    progress.terminal = true;
    auto clock = std::make_shared<ProgressClock::time_point>();
    progress.now = [clock] { return *clock; };
    EXPECT_FALSE(progress_due(progress));
    progress_file(progress, "a", 1, 3);  // drawn at once
    EXPECT_FALSE(progress_due(progress));
    *clock += std::chrono::milliseconds(10);
    progress_file(progress, "b", 2, 3);
    EXPECT_EQ(progress_due(progress), ProgressClock::time_point(progress.redraw_interval));
    *clock += progress.redraw_interval;
    progress_tick(progress);
    EXPECT_FALSE(progress_due(progress));
    std::fclose(progress.stream);
}

}  // namespace
}  // namespace pelter
