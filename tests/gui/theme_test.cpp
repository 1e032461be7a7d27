// The window's theme as really drawn: the colours read back from headless
// frames' draw data, where the widget recorder says each widget is.
#include "drawn_colours.hpp"
#include "headless_ui.hpp"
#include "apps/pelter-gui/ui/theme.hpp"
#include "apps/pelter-gui/ui/widgets.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace pelter::test {
namespace {

// The user name gives the "User:" field text, so it can be compared with another filled field.
PelterApp fresh_app() {
    PelterApp app;
    app.user = "postmaster@example.com";
    return app;
}

// ImGui by default packs alpha into the top byte and red into the lowest, so the digits read
// alpha, blue, green, red and not in the order of web colours.
std::string hex(ImU32 colour) {
    char text[16];
    std::snprintf(text, sizeof text, "#%08X", colour);
    return text;
}

class ThemeTest : public ::testing::Test {
protected:
    // The tests also ask ImGui directly for colours, cursor and input state, which needs the
    // context to be alive, so ui lasts as long as the test.
    HeadlessUi ui;
    PelterApp app = fresh_app();
};

TEST_F(ThemeTest, WhiteTextStaysReadableOnEveryBackgroundOfTheTheme) {
    ui.frame(app);
    const ImU32 text = ImGui::GetColorU32(ImGuiCol_Text);
    struct Background {
        const char* name;
        ImU32 colour;
    };
    // Colours from ImGui's style stand beside the theme's own constants, as skin entries are drawn
    // with the latter. A background added to the theme has to be added here too.
    const Background backgrounds[] = {
        {"window", ImGui::GetColorU32(ImGuiCol_WindowBg)},
        {"text field", ImGui::GetColorU32(ImGuiCol_FrameBg)},
        {"button", ImGui::GetColorU32(ImGuiCol_Button)},
        {"hovered button", ImGui::GetColorU32(ImGuiCol_ButtonHovered)},
        {"pressed button", ImGui::GetColorU32(ImGuiCol_ButtonActive)},
        {"section title", ImGui::GetColorU32(ImGuiCol_Header)},
        {"hovered section title", ImGui::GetColorU32(ImGuiCol_HeaderHovered)},
        {"pressed section title", ImGui::GetColorU32(ImGuiCol_HeaderActive)},
        {"progress fill", ImGui::GetColorU32(ImGuiCol_PlotHistogram)},
        {"skin entry", ui::CHOICE},
        {"hovered skin entry", ui::CHOICE_HOVERED},
        {"selected skin entry", ui::ACCENT},
        {"hovered selected skin entry", ui::ACCENT_HOVERED},
        {"pressed skin entry", ui::ACCENT_ACTIVE},
    };
    // 4.5 to 1 is the WCAG AA minimum for text of normal size.
    for (const Background& b : backgrounds) {
        EXPECT_GE(text_contrast(text, b.colour), 4.5) << b.name << " " << hex(b.colour);
    }
}

TEST_F(ThemeTest, TheFieldBeingEditedIsRingedInTheAccentColour) {
    ui.click(app, "Server:");
    ui.frame(app);
    // Without an active field there would be no ring to look for, so the test stops here with a
    // clear reason.
    ASSERT_TRUE(ImGui::GetIO().WantTextInput) << "the click did not start editing";
    const DrawnColours edited = drawn_colours(ui.widget("Server:"));
    const DrawnColours other = drawn_colours(ui.widget("User:"));  // also holds text
    EXPECT_TRUE(edited.fills.contains(ui::ACCENT));
    EXPECT_FALSE(other.fills.contains(ui::ACCENT));
    EXPECT_EQ(edited.text, other.text) << "the ring, not the text, marks the field";
}

TEST_F(ThemeTest, SkinEntriesAreFramedAtRestAndTheSelectedOneIsFilledWithTheAccent) {
    // The list is filled by hand, so no server is needed. Two unselected entries allow a check
    // that they look alike.
    app.skins = {"alpha", "beta", "gamma"};
    app.skin_name = "beta";
    ui.frame(app);
    const DrawnColours unselected = drawn_colours(ui.widget("alpha"));
    const DrawnColours selected = drawn_colours(ui.widget("beta"));
    EXPECT_FALSE(unselected.fills.empty()) << "an unselected entry is plain text at rest";
    EXPECT_EQ(unselected.fills, drawn_colours(ui.widget("gamma")).fills);
    EXPECT_TRUE(selected.fills.contains(ui::ACCENT));
    // The selected entry may not share a single fill with the others, so a mark added to the same
    // background would not be enough.
    for (const ImU32 fill : unselected.fills) EXPECT_FALSE(selected.fills.contains(fill)) << hex(fill);
    ASSERT_FALSE(selected.text.empty());
    // The drawn colours do not tell which fill lies under which text, so every pair has to be
    // readable.
    for (const ImU32 text : selected.text) {
        for (const ImU32 fill : selected.fills) {
            EXPECT_GE(text_contrast(text, fill), 4.5) << hex(text) << " on " << hex(fill);
        }
    }
}

// On: an accent fill with a filled dot before "Watch"; off: an outline with
// a ring there. Not one shade of the same button.
TEST_F(ThemeTest, WatchOnAndOffDifferInFillAndInTheirMark) {
    ui.frame(app);
    ASSERT_FALSE(ui.widget("Watch").selected);
    const DrawnColours off = drawn_colours(ui.widget("Watch"));
    // Sets the flag alone: no watch job runs, and only the look of the button changes.
    app.watching = true;
    ui.frame(app);
    ASSERT_TRUE(ui.widget("Watch").selected);
    ASSERT_TRUE(ui.widget("Watch").enabled);
    const DrawnColours on = drawn_colours(ui.widget("Watch"));
    // The ring is looked for by the colour of disabled text, which must be absent while the toggle
    // is on.
    const ImU32 ring = ImGui::GetColorU32(ImGuiCol_TextDisabled);
    EXPECT_TRUE(on.fills.contains(ui::ACCENT));
    EXPECT_TRUE(on.fills.contains(ui::TOGGLE_ON_MARK)) << "no filled mark while on";
    EXPECT_FALSE(on.fills.contains(ring));
    EXPECT_FALSE(off.fills.contains(ui::TOGGLE_ON_MARK));
    EXPECT_TRUE(off.fills.contains(ring)) << "no ring while off";
    EXPECT_FALSE(off.fills.contains(ImGui::GetColorU32(ImGuiCol_Button))) << "off is an outline, not a filled button";
    EXPECT_EQ(on.text, off.text) << "the text stays";
    for (const ImU32 text : on.text) EXPECT_GE(text_contrast(text, ui::ACCENT), 4.5) << hex(text);
    // The text stays "Watch", and both looks have their room.
    EXPECT_GE(ui.widget("Watch").max.x - ui.widget("Watch").min.x, 80.0f);
}

TEST_F(ThemeTest, APointerOnASkinEntryShowsTheHand) {
    app.skins = {"alpha"};
    ui.hover(app, "alpha");
    EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_Hand);
    // Moving on to a plain button shows that the hand is given back and does not stick.
    ui.hover(app, "List skins");
    EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_Arrow);
}

TEST_F(ThemeTest, TheProgressBarFillsWithTheAccentColour) {
    // No deploy runs; the bar is drawn from these numbers. Taken by index (10 of 10) or by files
    // stored (9 of 10) it is far from empty, so there is a fill to find.
    app.deploy_busy = true;
    app.progress_index = 10;
    app.progress_stored = 9;
    app.progress_total = 10;
    ui.frame(app);
    EXPECT_TRUE(drawn_colours(ui.widget("(progress)")).fills.contains(ui::ACCENT));
}

TEST_F(ThemeTest, DisabledButtonsAreClearlyFainterYetReadable) {
    ui.frame(app);
    const DrawnColours enabled = drawn_colours(ui.widget("Deploy all"));
    app.deploy_busy = true;
    ui.frame(app);
    const DrawnColours disabled = drawn_colours(ui.widget("Deploy all"));
    // Exactly one colour each, so that begin() below is the colour meant and never the end of an
    // empty set.
    ASSERT_EQ(enabled.text.size(), 1u);
    ASSERT_EQ(disabled.text.size(), 1u);
    ASSERT_EQ(disabled.fills.size(), 1u);
    // Shifts the alpha byte down and masks off the rest. With an enabled alpha of 255 the integer
    // half is 127, so disabled text may have 127 at most.
    const auto alpha = [](ImU32 c) { return (c >> IM_COL32_A_SHIFT) & 0xFF; };
    EXPECT_LE(alpha(*disabled.text.begin()), alpha(*enabled.text.begin()) / 2);
    // A lower bar than the 4.5 for enabled text: faint is wanted here, but not illegible.
    EXPECT_GE(text_contrast(*disabled.text.begin(), *disabled.fills.begin()), 3.0) << "unreadable";
}

}  // namespace
}  // namespace pelter::test
