// The Copy buttons beside the "Log:" label and the file view's title: what a
// click puts on the clipboard, and when the log's button is disabled.
#include "headless_ui.hpp"
#include "apps/pelter-gui/ui/panels.hpp"
#include "apps/pelter-gui/ui/shortcuts.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace pelter::test {
namespace {

using namespace std::chrono;

// 07:31:05 in the tests' local time, which is UTC.
ui::WallClock::time_point fixed_time() { return sys_days{year{2026} / 12 / 21} + hours(7) + minutes(31) + seconds(5); }

class CopyButtonsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        ui.ui().log_pane.now = fixed_time;
        ImGuiIO& io = ImGui::GetIO();
        io.ClipboardUserData = &clipboard;
        io.SetClipboardTextFn = [](void* user, const char* text) {
            *static_cast<std::optional<std::string>*>(user) = text;
        };
        ui.frame(app);  // areas that size themselves by the last frame settle
    }

    // The button stands on the label's row, after it.
    void expect_beside(std::string_view button, std::string_view label) {
        const ui::WidgetInfo& b = ui.widget(button);
        const ui::WidgetInfo& l = ui.widget(label);
        EXPECT_GT(b.min.x, l.max.x) << button;
        EXPECT_NEAR(b.centre().y, l.centre().y, 1.0f) << button;
    }

    HeadlessUi ui;
    PelterApp app;
    std::optional<std::string> clipboard;
};

TEST_F(CopyButtonsTest, TheLogsCopyPutsItsLinesJoinedByNewlines) {
    struct Case {
        std::vector<std::string> log;
        std::string copied;
    };
    // Each line behind the time it first showed, as the pane shows it.
    const Case cases[] = {
        {{"Listing skins..."}, "07:31:05 Listing skins..."},
        {{"Listing skins...", "3 skins"}, "07:31:05 Listing skins...\n07:31:05 3 skins"},
        {{"", "after an empty line", ""}, "07:31:05 \n07:31:05 after an empty line\n07:31:05 "},
    };
    for (const Case& c : cases) {
        app.log = c.log;
        clipboard.reset();
        ui.click(app, ui::COPY_LOG);
        EXPECT_EQ(clipboard, c.copied);
    }
    expect_beside(ui::COPY_LOG, "Log:");
}

TEST(LogTimes, EachLineKeepsTheTimeItFirstShowedUntilTheLogIsEmptied) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(ui::clock_text(fixed_time()), "07:31:05");
    EXPECT_EQ(ui::clock_text(fixed_time() + hours(16) + milliseconds(999)), "23:31:05");
    ::setenv("TZ", "EST5", 1);  // local time, not UTC
    ::tzset();
    EXPECT_EQ(ui::clock_text(fixed_time()), "02:31:05");
    ::setenv("TZ", "UTC", 1);
    ::tzset();

    ui::LogPane pane;
    pane.now = fixed_time;
    std::vector<std::string> log = {"Deploying...", "Connected"};
    ui::stamp_log(pane, log, 0);
    pane.now = [] { return fixed_time() + seconds(70); };
    log.push_back("Done");
    ui::stamp_log(pane, log, 0);
    EXPECT_EQ(pane.shown, (std::vector<std::string>{"07:31:05 Deploying...", "07:31:05 Connected", "07:32:15 Done"}));
    // Emptied and filled again: as long as before, or longer, or shorter, or
    // with the very same lines (which only the count of clears tells).
    const std::vector<std::vector<std::string>> refills = {
        {"Deploying...", "Refused", "Failed"}, {"error: skin name is required"}, {"A", "B", "C", "D"}, log};
    for (const std::vector<std::string>& again : refills) {
        pane.now = fixed_time;
        ui::stamp_log(pane, log, 4);
        pane.anchor = pane.end = 0;
        pane.now = [] { return fixed_time() + hours(1); };
        ui::stamp_log(pane, again, again == log ? 5 : 4);
        ASSERT_EQ(pane.shown.size(), again.size());
        for (std::size_t i = 0; i < again.size(); ++i) EXPECT_EQ(pane.shown[i], "08:31:05 " + again[i]);
        EXPECT_FALSE(pane.anchor.has_value()) << "the selection goes with the lines";
        pane = ui::LogPane{};
    }
}

// A click picks a line of the pane, Shift+click extends the pick; Copy and
// Ctrl+C (outside a text field) copy the picked lines, else all of them.
TEST_F(CopyButtonsTest, PickedLogLinesAreWhatCopyAndCtrlCCopy) {
    app.log = {"one", "two", "three", "four", "five"};
    ui.frame(app);
    ui.frame(app);
    const auto line_at = [this](std::size_t i) {
        const ui::WidgetInfo& pane = ui.widget("(log pane)");
        const ui::WrappedLines& lines = ui.ui().log_lines;
        const float top = pane.min.y + ImGui::GetStyle().WindowPadding.y;
        return ImVec2(pane.min.x + 40.0f, top + (lines.tops[i] + lines.tops[i + 1]) / 2);
    };
    ImGuiIO& io = ImGui::GetIO();
    const auto click_line = [&](std::size_t i, bool shift) {
        io.MousePos = line_at(i);
        io.KeyShift = shift;
        ui.frame(app);
        io.MouseDown[0] = true;
        ui.frame(app);
        io.MouseDown[0] = false;
        ui.frame(app);
        io.KeyShift = false;
    };
    const auto ctrl_c = [&] {
        io.KeyCtrl = true;
        io.KeysDown[ui::KEY_C] = true;
        ui.frame(app);
        io.KeysDown[ui::KEY_C] = false;
        io.KeyCtrl = false;
        ui.frame(app);
    };
    const std::string all = "07:31:05 one\n07:31:05 two\n07:31:05 three\n07:31:05 four\n07:31:05 five";

    click_line(1, false);
    ui.click(app, ui::COPY_LOG);
    EXPECT_EQ(clipboard, "07:31:05 two");
    click_line(3, true);
    ui.click(app, ui::COPY_LOG);
    EXPECT_EQ(clipboard, "07:31:05 two\n07:31:05 three\n07:31:05 four");
    clipboard.reset();
    ctrl_c();
    EXPECT_EQ(clipboard, "07:31:05 two\n07:31:05 three\n07:31:05 four");
    click_line(0, true);  // Shift towards the top: from the first pick up
    ctrl_c();
    EXPECT_EQ(clipboard, "07:31:05 one\n07:31:05 two");
    click_line(4, false);
    ctrl_c();
    EXPECT_EQ(clipboard, "07:31:05 five");
    click_line(4, false);  // the one picked line again: no pick
    ctrl_c();
    EXPECT_EQ(clipboard, all);

    // In a text field Ctrl+C is the field's own copy.
    click_line(1, false);
    app.server = "host.example";
    ui.click(app, "Server:");
    ASSERT_TRUE(io.WantTextInput);
    clipboard.reset();
    ctrl_c();
    EXPECT_NE(clipboard, std::optional<std::string>("07:31:05 two"));
}

TEST_F(CopyButtonsTest, TheLogsCopySaysCopiedForAMomentThenCopyAgain) {
    app.log = {"Listing skins..."};
    ui.frame(app);
    EXPECT_EQ(ui.widget(ui::COPY_LOG).text, "Copy");
    const ui::FrameRequests after_click = ui.click(app, ui::COPY_LOG);
    EXPECT_TRUE(after_click.within_50ms) << "later frames must show \"Copied\", then \"Copy\" again";
    ui.frame(app);
    EXPECT_EQ(ui.widget(ui::COPY_LOG).text, "Copied");
    const double clicked = ImGui::GetTime();
    ImGui::GetIO().MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    while (ImGui::GetTime() < clicked + ui::COPIED_SECONDS - 0.1) {
        ui.frame(app);
        ASSERT_EQ(ui.widget(ui::COPY_LOG).text, "Copied") << ImGui::GetTime() - clicked << " s after";
    }
    while (ImGui::GetTime() < clicked + ui::COPIED_SECONDS + 0.1) ui.frame(app);
    EXPECT_EQ(ui.widget(ui::COPY_LOG).text, "Copy");
    EXPECT_FALSE(ui.frame(app).within_50ms);
    EXPECT_EQ(clipboard, "07:31:05 Listing skins...");
}

TEST_F(CopyButtonsTest, TheLogsCopyIsDisabledWhileTheLogIsEmpty) {
    ui.click(app, ui::COPY_LOG);
    EXPECT_FALSE(ui.widget(ui::COPY_LOG).enabled);
    EXPECT_FALSE(clipboard.has_value());
    app.log = {"Listing skins..."};
    ui.frame(app);
    EXPECT_TRUE(ui.widget(ui::COPY_LOG).enabled);
}

TEST_F(CopyButtonsTest, TheFileViewsCopyPutsTheShownText) {
    ui.frame(app);
    EXPECT_FALSE(ui.has(ui::COPY_FILE_VIEW)) << "no file is shown";
    app.viewed_file = ViewedFile{"index.html", "<html>\n  <body>caf\u00e9 ##1</body>\n</html>\n"};
    app.log = {"Read 'index.html' (40 bytes)"};
    ui.click(app, ui::COPY_FILE_VIEW);
    EXPECT_EQ(clipboard, app.viewed_file->text);
    expect_beside(ui::COPY_FILE_VIEW, "Content of 'index.html':");
}

}  // namespace
}  // namespace pelter::test
