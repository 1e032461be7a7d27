// The Copy buttons beside the "Log:" label and the file view's title: what a
// click puts on the clipboard, and when the log's button is disabled.
#include "headless_ui.hpp"
#include "apps/pelter-gui/ui/panels.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pelter::test {
namespace {

class CopyButtonsTest : public ::testing::Test {
protected:
    void SetUp() override {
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
    const Case cases[] = {
        {{"Listing skins..."}, "Listing skins..."},
        {{"Listing skins...", "3 skins"}, "Listing skins...\n3 skins"},
        {{"", "after an empty line", ""}, "\nafter an empty line\n"},
    };
    for (const Case& c : cases) {
        app.log = c.log;
        clipboard.reset();
        ui.click(app, ui::COPY_LOG);
        EXPECT_EQ(clipboard, c.copied);
    }
    expect_beside(ui::COPY_LOG, "Log:");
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
