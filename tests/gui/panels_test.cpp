// The panels drawn by real ImGui frames: enable rules, texts, what shows
// when, and clicks that change the state or start a job in the same frame.
#include "headless_ui.hpp"
#include "obfuscate.hpp"
#include "apps/pelter-gui/ui/panels.hpp"
#include "apps/pelter-gui/ui/close_question.hpp"
#include "apps/pelter-gui/ui/shortcuts.hpp"
#include "stored_words.hpp"

#include <imgui_internal.h>

#include "support/error_values.hpp"

#include <cerrno>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

namespace pelter::test {
namespace {

using ui::WidgetInfo;

// Both lists are in the order the widgets are drawn, which the test of the fresh window relies on
// when it compares heights.
const std::vector<std::string> FORM_FIELDS = {"Skin name:", "Source folder:", "Server:", "Port:", "User:", "Password:"};
const std::vector<std::string> DEPLOY_BUTTONS = {"Deploy changes", "Deploy all", "Create empty skin", "Clear cache"};

PelterApp fresh_app() {
    PelterApp app;
    app.user = "postmaster@example.com";
    return app;
}

class PanelsTest : public ::testing::Test {
protected:
    // A click toggles the section, so it is made only when the section is closed. A frame must
    // have been drawn before the call, because the first lookup reads the last frame. The ASSERT
    // leaves this helper alone: the calling test goes on after a failure.
    void open_defaults() {
        if (!ui.widget(ui::DEFAULTS_SECTION).selected) ui.click(app, ui::DEFAULTS_SECTION);
        ui.frame(app);
        ASSERT_TRUE(ui.widget(ui::DEFAULTS_SECTION).selected);
    }

    HeadlessUi ui;
    PelterApp app = fresh_app();
};

// A window taller than the default, for what lies below the form (the plan
// table, the defaults table) to be in view whole without scrolling.
class TallPanelsTest : public PanelsTest {
protected:
    // The base class has already created the context, and no frame has been drawn yet, so the
    // first layout uses the taller size.
    TallPanelsTest() { ImGui::GetIO().DisplaySize = ImVec2(600.0f, 1200.0f); }
};

TEST_F(PanelsTest, FreshWindowShowsFormButtonsAndSectionsInOrder) {
    // The first frame lays out from nothing: the next follows at once, until
    // the layout has settled; then none is asked for.
    EXPECT_TRUE(ui.frame(app).now);
    const int settling = ui.frames_as_asked(app);
    // The count includes the last frame, the one that no longer asks for another, hence the one on
    // top of the limit.
    EXPECT_LE(settling, ui::MOST_SETTLING_FRAMES + 1);
    const ui::FrameRequests requests = ui.frame(app);
    // Once settled, an idle window asks for no frame at all, neither at once nor within 50 ms.
    EXPECT_FALSE(requests.now);
    EXPECT_FALSE(requests.within_50ms);

    std::vector<std::string> order = {ui::WINDOW_TITLE, ui::SUBTITLE};
    order.insert(order.end(), FORM_FIELDS.begin(), FORM_FIELDS.end());
    order.insert(order.end(), DEPLOY_BUTTONS.begin(), DEPLOY_BUTTONS.end());
    order.insert(order.end(), {ui::BROWSE_SECTION, "List skins", "List files", ui::DEFAULTS_SECTION, "Log:"});
    float last_y = -1.0f;
    for (const std::string& label : order) {
        const WidgetInfo& w = ui.widget(label);
        // Equal heights are allowed because neighbours such as the deploy buttons can share a row.
        EXPECT_GE(w.min.y, last_y) << label << " is drawn above the item before it";
        last_y = w.min.y;
        EXPECT_TRUE(w.enabled) << label;
    }
    EXPECT_TRUE(ui.widget(ui::BROWSE_SECTION).selected) << "the browse section starts open";
    EXPECT_FALSE(ui.widget(ui::DEFAULTS_SECTION).selected) << "the defaults section starts closed";
    EXPECT_FALSE(ui.has("Load defaults"));
    EXPECT_FALSE(ui.has("(spinner)"));
    EXPECT_FALSE(ui.has("(progress)"));

    // The footer names the version of the project's VERSION file.
    std::string version;
    std::getline(std::ifstream(PELTER_VERSION_FILE), version);
    ASSERT_FALSE(version.empty()) << PELTER_VERSION_FILE;
    EXPECT_TRUE(ui.has("quorl Pelter v" + version));
    // Both footer lines centred in the 600-point window, below the log.
    for (const char* line : {ui::PRODUCT_LINE, ui::MAKER_LINE}) {
        const WidgetInfo& w = ui.widget(line);
        // 300 is the middle of the 600-point window; the tolerance leaves room for rounding of the
        // text's position.
        EXPECT_NEAR(w.centre().x, 300.0f, 1.5f) << line;
        EXPECT_GT(w.min.y, ui.widget("Log:").max.y);
    }
    // Minimum button sizes.
    EXPECT_GE(ui.widget("Deploy changes").max.x - ui.widget("Deploy changes").min.x, 120.0f);
    EXPECT_GE(ui.widget("Deploy all").max.x - ui.widget("Deploy all").min.x, 90.0f);
    EXPECT_GE(ui.widget("Create empty skin").max.x - ui.widget("Create empty skin").min.x, 140.0f);
    EXPECT_GE(ui.widget("Clear cache").max.y - ui.widget("Clear cache").min.y, 28.0f);
    EXPECT_NEAR(ui.widget("Port:").max.x - ui.widget("Port:").min.x, 80.0f, 0.5f);
}

TEST_F(PanelsTest, DeployBusyDisablesTheFormAndEveryJobButtonButNotTheLists) {
    // The flag is set by hand and no job runs, so the test sees just what drawing makes of it.
    app.deploy_busy = true;
    app.skins = {"alpha", "beta"};
    app.files = {{"index.html", 10}};
    const ui::FrameRequests requests = ui.frame(app);
    EXPECT_TRUE(requests.within_50ms);
    for (const std::string& field : FORM_FIELDS) EXPECT_FALSE(ui.widget(field).enabled) << field;
    EXPECT_FALSE(ui.widget("Browse...").enabled);
    for (const std::string& b : DEPLOY_BUTTONS) EXPECT_FALSE(ui.widget(b).enabled) << b;
    EXPECT_FALSE(ui.widget("List skins").enabled);
    EXPECT_FALSE(ui.widget("List files").enabled);
    // Entries already listed stay usable during a deploy. Compare the browse job, which holds the
    // file entries but not the skin entries.
    EXPECT_TRUE(ui.widget("alpha").enabled);
    EXPECT_TRUE(ui.widget("index.html").enabled);
    EXPECT_FALSE(ui.has("(spinner)"));
    // The section's title still answers clicks while a deploy runs; it is the button inside that
    // is held.
    open_defaults();
    EXPECT_FALSE(ui.widget("Load defaults").enabled);
}

TEST_F(PanelsTest, TlsBoxSitsBesideThePortAndAClickTicksIt) {
    ui.frame(app);
    // Copies, not references: the recorder's entries are cleared by the next frame, while these
    // stay readable.
    const WidgetInfo port = ui.widget("Port:");
    const WidgetInfo tls = ui.widget("TLS");
    EXPECT_GT(tls.min.x, port.max.x) << "right of the port field";
    EXPECT_LT(tls.min.y, port.max.y) << "on the port's row";
    EXPECT_GT(tls.max.y, port.min.y) << "on the port's row";
    EXPECT_LT(tls.max.y, ui.widget("User:").min.y);
    EXPECT_FALSE(tls.selected) << "plain TCP is the default";
    ui.click(app, "TLS");
    EXPECT_TRUE(app.tls);
    // The click's last frame may have recorded the box before or as it changed, so the tick is
    // read from a further frame.
    ui.frame(app);
    EXPECT_TRUE(ui.widget("TLS").selected);
    ui.click(app, "TLS");
    EXPECT_FALSE(app.tls);
    app.deploy_busy = true;  // held with the rest of the form
    ui.frame(app);
    EXPECT_FALSE(ui.widget("TLS").enabled);
}

// After the deploy and plan buttons, off at first, held with the form.
TEST_F(PanelsTest, TheRemovalBoxSitsUnderTheDeployButtonsAndAClickTicksIt) {
    constexpr std::string_view REMOVE = "Remove server files not in the folder";
    ui.frame(app);
    // The label must match the drawn text exactly, since lookups compare whole labels.
    const WidgetInfo box = ui.widget(REMOVE);
    EXPECT_GT(box.min.x, ui.widget(ui::DEPLOY_CHANGES).max.x) << "after the deploy buttons";
    EXPECT_FALSE(box.selected) << "nothing is removed unless asked";
    ui.click(app, REMOVE);
    EXPECT_TRUE(app.remove_server_files);
    ui.frame(app);
    EXPECT_TRUE(ui.widget(REMOVE).selected);
    app.deploy_busy = true;  // a running deploy keeps the choice it started with
    ui.frame(app);
    EXPECT_FALSE(ui.widget(REMOVE).enabled);
}

TEST_F(PanelsTest, BrowseBusyDisablesBrowseButtonsAndFilesAndTurnsTheSpinner) {
    app.browse_busy = true;
    app.skins = {"alpha"};
    app.files = {{"index.html", std::nullopt}};
    // A running browse job also asks for a frame within 50 ms, which keeps the spinner turning
    // without any input.
    EXPECT_TRUE(ui.frame(app).within_50ms);
    EXPECT_FALSE(ui.widget("List skins").enabled);
    EXPECT_FALSE(ui.widget("List files").enabled);
    EXPECT_FALSE(ui.widget("index.html").enabled);
    EXPECT_TRUE(ui.widget("alpha").enabled);
    EXPECT_TRUE(ui.has("(spinner)"));
    // Browsing leaves the form and the deploy buttons free, so a deploy can be started meanwhile.
    for (const std::string& b : DEPLOY_BUTTONS) EXPECT_TRUE(ui.widget(b).enabled) << b;
    for (const std::string& field : FORM_FIELDS) EXPECT_TRUE(ui.widget(field).enabled) << field;
}

TEST_F(PanelsTest, HoverTextsShowOnEnabledDeployButtonsOnly) {
    ui.frame(app);
    ui.hover(app, "Create empty skin");
    // Exactly one text is expected: the recorder is cleared with each frame, so texts from earlier
    // frames do not add up.
    ASSERT_EQ(ui.recorder().hover_texts.size(), 1u);
    EXPECT_EQ(ui.recorder().hover_texts[0],
              "Only register a new empty skin with QVS. Use this if you want to copy files manually afterward.");
    ui.hover(app, "Clear cache");
    ASSERT_EQ(ui.recorder().hover_texts.size(), 1u);
    // Only the part before the first space goes into the hover text, so arguments that follow the
    // command word are left out. With no space in it, find gives npos and substr keeps the whole
    // word.
    const std::string command = reveal(CMD_CLEAR_SKIN_CACHE);  // the word is kept enciphered
    EXPECT_EQ(ui.recorder().hover_texts[0],
              "Clear QVS's in-memory cache for this skin (" + command.substr(0, command.find(' ')) +
                  "). A full Deploy already does this automatically after upload; use this on its own after copying "
                  "files onto the server manually.");
    app.deploy_busy = true;
    // The pointer is put on the button just as before, so the lack of a text is due to the button
    // being disabled.
    ui.hover(app, "Deploy all");
    EXPECT_TRUE(ui.recorder().hover_texts.empty());
}

TEST_F(PanelsTest, FailedDeployCheckStartsNoJobAndLeavesButtonsEnabled) {
    // A port that is no number makes the form's check fail, so the click can be tested without a
    // server. Other tests below use the same means.
    app.port = "eleven";
    app.log = {"old line"};
    app.status = "success";
    ui.frame(app);
    ui.click(app, "Deploy all");
    EXPECT_FALSE(app.deploy_busy);
    // Comparing the whole log shows that a deploy start drops the old lines, not only that the
    // error was added.
    EXPECT_EQ(app.log, std::vector<std::string>{"error: port must be a number"});
    EXPECT_EQ(app.status, "error: port must be a number") << "the old status is gone, the form's problem shows";
    EXPECT_TRUE(ui.widget("Create empty skin").enabled);
}

// A start that the form stops says why on the status line, beside the
// buttons, as well as in the log.
TEST_F(PanelsTest, AFormProblemFoundAtAStartIsTheStatusLine) {
    // Relies on no folder of this name being in the temporary directory.
    const std::string not_there = ::testing::TempDir() + "/pelter-no-such-folder";
    struct Case {
        std::string button;
        std::string port, skin, password, folder;
        std::string line;
    };
    // Each row has a single bad field for the button it presses, so the expected line can come
    // from one check only. For example, Create empty skin has a good port, skin and folder and
    // lacks just the password.
    const std::vector<Case> cases = {
        {"Deploy all", "eleven", "blue", "pw", ".", "error: port must be a number"},
        {"Deploy all", "11024", "", "pw", ".", "error: skin name is required"},
        {"Create empty skin", "11024", "blue", "", ".", "error: password is required"},
        {"Deploy all", "11024", "blue", "pw", not_there, "error: not a directory: " + not_there},
        {"Watch", "11024", "blue", "pw", not_there, "error: not a directory: " + not_there},
        {"List files", "11024", "", "pw", ".", "error: pick or type a skin name first"},
        {"List skins", "11024", "blue", "", ".", "error: password is required"},
    };
    for (const Case& c : cases) {
        app.port = c.port;
        app.skin_name = c.skin;
        app.password = c.password;
        app.source_dir = c.folder;
        // A leftover success would betray a start that forgets to replace the status.
        app.status = "success";  // the last deploy's
        ui.click(app, c.button);
        // One more frame draws the status line from what the click's last frame left in the app.
        ui.frame(app);
        EXPECT_FALSE(app.deploy_busy || app.watching || app.browse_busy) << c.button;
        ASSERT_FALSE(app.log.empty()) << c.button;
        EXPECT_EQ(app.log.back(), c.line) << c.button;
        EXPECT_EQ(app.status, c.line) << c.button;
        EXPECT_EQ(app.outcome, DeployOutcome::Failed) << c.button;
        ASSERT_TRUE(ui.has(c.line)) << c.line;
        EXPECT_GT(ui.widget(c.line).min.y, ui.widget("Deploy all").max.y) << "under the buttons";
        // The point added allows the line to touch the section below it.
        EXPECT_LT(ui.widget(c.line).max.y, ui.widget(ui::BROWSE_SECTION).min.y + 1.0f) << c.line;
    }
}

// The keys do what their buttons do, and nothing while those are disabled;
// keys that type never act.
TEST_F(PanelsTest, KeysCloseDeployAndListAsTheirButtonsDo) {
    ImGuiIO& io = ImGui::GetIO();
    // Holds the key down for one frame and up for the next. The second frame matters: without it
    // ImGui would take a following press of the same key as still held, not as a new press. Ctrl
    // is let go as well, so it does not leak into the next press.
    const auto press = [&](int key, bool ctrl) {
        io.KeyCtrl = ctrl;
        io.KeysDown[key] = true;
        ui.frame(app);
        io.KeysDown[key] = false;
        io.KeyCtrl = false;
        ui.frame(app);
    };
    ui.frame(app);

    // Plain letters type; Ctrl+Enter deploys also from inside a text field.
    ui.click(app, "Skin name:");
    // ImGui sets this while a text field has the keyboard, so it proves that the presses below
    // really happen during typing.
    ASSERT_TRUE(io.WantTextInput);
    press(ui::KEY_Q, false);
    press(ui::KEY_RETURN, false);
    press(ui::KEY_C, true);
    EXPECT_FALSE(ui.ui().close_confirmed);
    EXPECT_TRUE(app.log.empty()) << ::testing::PrintToString(app.log);
    // Enter ends the editing of a single-line ImGui field, so the field is clicked again to have
    // Ctrl+Enter tried from inside it.
    ui.click(app, "Skin name:");
    press(ui::KEY_RETURN, true);
    EXPECT_EQ(app.log, std::vector<std::string>{"error: skin name is required"}) << "the deploy's own check";
    // A marker line: if the keypad's Enter did nothing, it would still be there. The main Enter
    // key left the same error before, so the error alone would prove nothing.
    app.log = {"old"};
    press(ui::KEY_KEYPAD_ENTER, true);
    EXPECT_EQ(app.log, std::vector<std::string>{"error: skin name is required"});

    // F5 lists the skins; not while a job holds the button.
    app.password = "";
    press(ui::KEY_F5, false);
    EXPECT_EQ(app.log.back(), "error: password is required");
    // The start line is written before the form is checked, so the error comes last and the start
    // line just before it.
    EXPECT_EQ(app.log.end()[-2], "Listing skins...");
    // None of the four presses that follow may change the log. A listing would add lines, and a
    // deploy start would replace the log.
    const std::size_t lines = app.log.size();
    press(ui::KEY_F5, true);  // Ctrl+F5 is no F5
    app.browse_busy = true;
    press(ui::KEY_F5, false);
    app.browse_busy = false;
    app.deploy_busy = true;
    press(ui::KEY_F5, false);
    press(ui::KEY_RETURN, true);  // the deploy buttons are held too
    EXPECT_EQ(app.log.size(), lines);

    // Ctrl+Q: the desktop's close, with its question while a deploy runs.
    press(ui::KEY_Q, true);
    // The deploy flag is still set from above, so Ctrl+Q opens the question and confirms nothing
    // yet.
    EXPECT_FALSE(ui.ui().close_confirmed);
    EXPECT_TRUE(ui.ui().close_question_open);
    EXPECT_TRUE(ui.has(ui::CLOSE_QUESTION_TEXT));
    ui.click(app, "Keep running");
    EXPECT_FALSE(ui.ui().close_question_open);
    app.deploy_busy = false;
    // With no deploy running there is nothing to ask, and the same keys confirm the close at once.
    press(ui::KEY_Q, true);
    EXPECT_TRUE(ui.ui().close_confirmed);
}

// The pointer rests on the button it clicked: no hover text there covers
// what the click brought, until the pointer moves on.
TEST_F(PanelsTest, NoHoverTextRightAfterAClickUntilThePointerMoves) {
    app.port = "eleven";
    ui.hover(app, "Deploy all");
    ASSERT_EQ(ui.recorder().hover_texts.size(), 1u) << "a hover text before the click";
    ImGuiIO& io = ImGui::GetIO();
    // The button is pressed by hand rather than with click, so that the frame in which it is held
    // can be checked on its own.
    io.MouseDown[0] = true;
    ui.frame(app);
    EXPECT_TRUE(ui.recorder().hover_texts.empty()) << "while the button is held";
    io.MouseDown[0] = false;
    // Several frames, since a text that merely came back late would pass a check of the first one.
    for (int i = 0; i < 5; ++i) {
        ui.frame(app);
        EXPECT_TRUE(ui.recorder().hover_texts.empty()) << "frame " << i << " after the click";
    }
    ASSERT_EQ(app.status, "error: port must be a number");
    // Moved a little, within the same button: its hover text is back.
    const ui::WidgetInfo button = ui.widget("Deploy all");
    // Four points from the left edge instead of the centre: a real move that stays on the same
    // button.
    io.MousePos = ImVec2(button.min.x + 4.0f, button.centre().y);
    ui.frame(app);
    EXPECT_EQ(ui.recorder().hover_texts.size(), 1u);
    // The same after a right click.
    io.MouseDown[1] = true;
    ui.frame(app);
    io.MouseDown[1] = false;
    ui.frame(app);
    EXPECT_TRUE(ui.recorder().hover_texts.empty());
}

TEST_F(PanelsTest, StatusLineAndProgressBarShowByTheirRules) {
    struct Case {
        std::optional<std::string> status;
        bool busy;
        std::uint64_t stored, total;
        bool bar;
        std::string bar_text;
    };
    const Case cases[] = {
        {std::nullopt, false, 0, 0, false, ""},
        {"success", false, 3, 17, false, ""},   // job over: the bar goes, the status stays
        {std::nullopt, true, 0, 0, false, ""},  // busy, no file announced yet
        {std::nullopt, true, 3, 17, true, "3/17"},
        {"completed with 2 errors", true, 20, 17, true, "20/17"},  // over-full bar keeps both numbers
    };
    for (const Case& c : cases) {
        app.status = c.status;
        // Example: with 3 stored, the index is 7 and the total 17. A bar that read the index would
        // show 7/17 and fail against the expected 3/17.
        app.deploy_busy = c.busy;
        // The counter is of the files stored; more have been sent.
        app.progress_stored = c.stored;
        app.progress_index = c.stored + 4;
        app.progress_total = c.total;
        app.current_file = "css/site.css";
        ui.frame(app);
        EXPECT_EQ(c.status.has_value(), c.status && ui.has(*c.status)) << c.status.value_or("(none)");
        // The bar needs both a running job and a known total: 3 of 17 without a job shows none,
        // nor does a job with a total of 0.
        EXPECT_EQ(ui.has("(progress)"), c.bar) << c.stored << "/" << c.total << " busy " << c.busy;
        EXPECT_EQ(ui.has("Uploading: css/site.css"), c.bar);
        // Looked up only where a bar is expected, because widget() fails the test on a missing
        // label.
        if (c.bar) {
            EXPECT_EQ(ui.widget("(progress)").text, c.bar_text);
            EXPECT_GT(ui.widget("Uploading: css/site.css").min.y, ui.widget("(progress)").max.y);
        }
    }
}

// WCAG's relative luminance and contrast ratio of two colours.
double luminance(ImVec4 c) {
    // Undoes the sRGB curve for a channel between 0 and 1: linear near black, a power of 2.4
    // above. The weights below add up to 1, so black gives 0 and white gives 1. Alpha is ignored.
    const auto channel = [](float v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.x) + 0.7152 * channel(c.y) + 0.0722 * channel(c.z);
}

double contrast(ImU32 a, ImVec4 b) {
    const double la = luminance(ImGui::ColorConvertU32ToFloat4(a));
    const double lb = luminance(b);
    // The lighter colour goes on top, so the order of the arguments does not matter. The result
    // runs from 1 for equal colours to 21 for black and white, which is 1.05 / 0.05.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST_F(PanelsTest, StatusLineIsColouredByOutcomeAndReadableOnTheDarkTheme) {
    // Events set status and outcome together.
    const struct {
        DeployEvent event;
        std::string status;
    } cases[] = {
        {{DeployEvent::Done{.uploaded = 3, .total = 3, .bytes = 10, .errors = 0}}, "success"},
        {{DeployEvent::Done{.uploaded = 1, .total = 3, .bytes = 10, .errors = 2}}, "completed with 2 errors"},
        {{DeployEvent::Failed{system_error(ErrorKind::Transport, ECONNREFUSED, "connect 127.0.0.1:1")}},
         "failed: connect 127.0.0.1:1: " + os_error_text(ECONNREFUSED)},
        {{DeployEvent::Stopped{{.uploaded = 1, .total = 3, .bytes = 10, .errors = 0}}}, "stopped"},
    };
    std::vector<ImU32> colours;
    const ImVec4 background = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    for (const auto& c : cases) {
        // Goes through the app's own event handling, so the text and the outcome that picks the
        // colour come from the same place as in a real deploy.
        apply_deploy_event(app, c.event);
        ui.frame(app);
        ASSERT_EQ(app.status, c.status);
        const ImU32 colour = ui.widget(c.status).colour;
        // 4.5 is the least contrast WCAG's level AA asks for text of normal size.
        EXPECT_GE(contrast(colour, background), 4.5) << c.status;
        EXPECT_NE(colour, ImGui::GetColorU32(ImGuiCol_Text)) << c.status << " is drawn in plain text colour";
        colours.push_back(colour);
    }
    // Compares each pair once: four outcomes make six pairs, so no two of them can share a colour.
    for (std::size_t a = 0; a < colours.size(); ++a) {
        for (std::size_t b = a + 1; b < colours.size(); ++b) EXPECT_NE(colours[a], colours[b]) << a << " " << b;
    }

    // A new deploy start clears it; when its checks then stop it, the
    // form's problem takes its place.
    app.port = "x";
    ui.click(app, "Clear cache");
    EXPECT_EQ(app.status, "error: port must be a number");
    EXPECT_EQ(app.outcome, DeployOutcome::Failed);
    EXPECT_FALSE(ui.has("stopped"));
}

TEST_F(PanelsTest, SkinEntriesHighlightTheExactNameAndAClickLoadsItsFiles) {
    app.skins = {"Blue", "blue", "green"};
    app.skin_name = "blue";
    app.port = "not a port";  // the start line is written, then the check fails
    ui.frame(app);
    // Two names that differ only in case check that the comparison is exact.
    EXPECT_FALSE(ui.widget("Blue").selected);
    EXPECT_TRUE(ui.widget("blue").selected);
    EXPECT_FALSE(ui.widget("green").selected);
    EXPECT_TRUE(ui.has("Skins (click to load its files):"));

    ui.click(app, "green");
    EXPECT_EQ(app.skin_name, "green");
    ASSERT_FALSE(app.log.empty());
    // The log was empty before the click, so its first line is the one written as the listing
    // starts, before the port is found to be bad.
    EXPECT_EQ(app.log.front(), "Listing files in 'green'...");
    ui.frame(app);
    EXPECT_TRUE(ui.widget("green").selected);
}

TEST_F(PanelsTest, SkinNamesWrapOntoFurtherLinesInsideTheWindow) {
    for (int i = 0; i < 40; ++i) app.skins.push_back("skin-number-" + std::to_string(i));
    ui.frame(app);
    // These refer into the recorder's list, so no further frame may be drawn until the last use of
    // first below.
    const WidgetInfo& first = ui.widget("skin-number-0");
    const WidgetInfo& second = ui.widget("skin-number-1");
    EXPECT_EQ(first.min.y, second.min.y);
    EXPECT_GT(second.min.x, first.max.x);
    float max_y = 0.0f;
    for (const WidgetInfo& w : ui.recorder().widgets) {
        if (w.label.starts_with("skin-number-")) {
            EXPECT_LE(w.max.x, 600.0f) << w.label;
            // Ends up as the bottom of the lowest name drawn, which is compared with the first
            // line's bottom to prove the wrapping.
            max_y = std::max(max_y, w.max.y);
        }
    }
    EXPECT_GT(max_y, first.max.y + 1.0f) << "a long list takes several lines";
    // The area holding them is at most 88 high: List files ... list label ... area ... Log:
    EXPECT_LE(ui.widget(ui::DEFAULTS_SECTION).min.y - ui.widget("Skins (click to load its files):").max.y,
              88.0f + 20.0f);
}

// The right edge of the text drawn across height y, from the last frame's
// glyph quads (frames and fills use the atlas's white pixel).
float text_right_edge_at(float y) {
    // The draw data belongs to the last rendered frame and holds until the next one begins, so
    // this is called between frames.
    const ImDrawData* data = ImGui::GetDrawData();
    const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
    float right = -1.0f;
    for (int l = 0; l < data->CmdListsCount; ++l) {
        for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
            // Untextured shapes all sample this one texel, so a vertex with its coordinates
            // belongs to a frame or a fill and not to a glyph.
            if (v.uv.x == white.x && v.uv.y == white.y) continue;
            // A glyph's corners lie above and below the middle of its row, so vertices up to 8
            // points from y are taken. If there is no text at that height, the result stays -1.
            // Text anywhere in the window's width counts, not just that of one table.
            if (std::abs(v.pos.y - y) < 8.0f) right = std::max(right, v.pos.x);
        }
    }
    return right;
}

TEST_F(PanelsTest, FileListIsATableOfNamesAndRightAlignedSizesOfTheListedSkin) {
    const std::string long_name = "assets/" + std::string(300, 'n') + ".css";
    // Sizes chosen for each unit: 2048 is 2.0 KiB, 3u << 20 is 3.0 MiB and 0 is 0 B. An unknown
    // size is kept apart from zero and shows nothing.
    app.files = {{"main.css", 2048}, {"a##b", std::nullopt}, {"big.bin", 3u << 20}, {long_name, 5}, {"empty.txt", 0}};
    app.files_skin = "listed";
    // Differs from the listed skin, as when the name was edited after the listing.
    app.skin_name = "typed-later";
    ui.frame(app);
    ui.frame(app);
    EXPECT_FALSE(ui.has("Skins (click to load its files):"));
    EXPECT_TRUE(ui.has("Files in 'listed' (click to read):")) << "the label names the listed skin";
    EXPECT_EQ(ui.widget("main.css").text, "2.0 KiB");
    EXPECT_EQ(ui.widget("big.bin").text, "3.0 MiB");
    EXPECT_EQ(ui.widget("empty.txt").text, "0 B");
    EXPECT_EQ(ui.widget("a##b").text, "") << "no size known";

    // Sizes end at one right edge; a long name is cut short of it.
    const float edge = text_right_edge_at(ui.widget("main.css").centre().y);
    EXPECT_NEAR(text_right_edge_at(ui.widget("big.bin").centre().y), edge, 1.0f);
    // If the 300-letter name were not cut, its glyphs would run past the sizes' edge and this row
    // would end further right than the others.
    EXPECT_NEAR(text_right_edge_at(ui.widget(long_name).centre().y), edge, 1.0f);
    EXPECT_LE(edge, ui.widget("main.css").max.x);
    // The whole name is drawn: ImGui would hide what follows "##".
    EXPECT_GT(text_right_edge_at(ui.widget("a##b").centre().y) - ui.widget("a##b").min.x, ui::text_width("a##"));

    ui.hover(app, "main.css");
    // The table rounds the size, while the hover text gives the exact number of bytes.
    EXPECT_EQ(ui.recorder().hover_texts, std::vector<std::string>{"2048 bytes"});

    app.port = "x";
    ui.click(app, "main.css");
    ASSERT_FALSE(app.log.empty());
    EXPECT_EQ(app.log.front(), "Reading 'main.css'...");
}

TEST_F(PanelsTest, ViewedFileShowsItsNameAndTextInAtMost200Points) {
    std::string text;
    for (int i = 0; i < 500; ++i) text += "line " + std::to_string(i) + "\n";
    app.viewed_file = ViewedFile{"index.html", text};
    ui.frame(app);
    const WidgetInfo& title = ui.widget("Content of 'index.html':");
    // The distance from the title to the next section is the height of the text box plus spacing,
    // for which 20 points are allowed.
    EXPECT_LE(ui.widget(ui::DEFAULTS_SECTION).min.y - title.max.y, 200.0f + 20.0f);
    EXPECT_EQ(app.viewed_file->text, text);  // drawing leaves it as it was

    app.viewed_file = ViewedFile{"short.txt", "one line"};
    ui.frame(app);
    // Measured the same way, for a text of one line: the box shrinks with its text but keeps a
    // least height.
    const float short_height = ui.widget(ui::DEFAULTS_SECTION).min.y - ui.widget("Content of 'short.txt':").max.y;
    EXPECT_GE(short_height, 4 * ui::MONO_SIZE) << "at least four rows";
    EXPECT_LT(short_height, 200.0f);
}

TEST_F(PanelsTest, DefaultsSectionShowsOnlyTheLoadRowBeforeAnyLoad) {
    ui.frame(app);
    open_defaults();
    EXPECT_TRUE(ui.widget("Load defaults").enabled);
    // The selectors depend on a loaded record, so before any load they are absent and not just
    // disabled.
    EXPECT_FALSE(ui.has("set_skin_combo"));
    app.browse_busy = true;
    ui.frame(app);
    EXPECT_FALSE(ui.widget("Load defaults").enabled);
    EXPECT_TRUE(ui.has("(spinner)"));
}

// Whether the last frame filled a rectangle of this colour across height y.
bool striped_at(ImU32 colour, float y) {
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; l < data->CmdListsCount; ++l) {
        const ImVector<ImDrawVert>& vertices = data->CmdLists[l]->VtxBuffer;
        // Tries each vertex as a first corner, not every fourth, because text and other shapes in
        // the same buffer can shift where a rectangle starts. The bound keeps all four corners
        // inside the buffer.
        for (int v = 0; v + 3 < vertices.Size; v += 1) {
            if (vertices[v].col != colour || vertices[v + 2].col != colour) continue;
            const float top = std::min(vertices[v].pos.y, vertices[v + 2].pos.y);
            const float bottom = std::max(vertices[v].pos.y, vertices[v + 2].pos.y);
            if (top <= y && y <= bottom) return true;
        }
    }
    return false;
}

TEST_F(PanelsTest, DomainTableStripesEverySecondRow) {
    // All five domains use the same skin, so the rows differ in nothing but their position.
    app.defaults = DefaultSkins{"blue", {"blue"}, {}};
    for (int i = 1; i <= 5; ++i) app.defaults->domains.push_back({"d" + std::to_string(i) + ".example", "blue"});
    ui.frame(app);
    open_defaults();
    // The sections scrolled to the end, so that the whole table is in view below the form.
    ui.scroll(app, ui.widget(ui::DEFAULTS_SECTION).centre(), -20.0f);
    ui.frame(app);
    const ImU32 stripe = ImGui::GetColorU32(ImGuiCol_TableRowBgAlt);
    for (int i = 1; i <= 5; ++i) {
        const std::string domain = "d" + std::to_string(i) + ".example";
        // Rows count from 1, so d2 and d4 are striped and d1, d3 and d5 are not. The check in both
        // directions also catches a table striped throughout.
        EXPECT_EQ(striped_at(stripe, ui.widget(domain).centre().y), i % 2 == 0) << domain;
    }
}

TEST_F(TallPanelsTest, DefaultsTableAndSetDefaultRules) {
    // No server-wide default, one domain without a skin and one with its own: the three cases the
    // texts below tell apart.
    app.defaults = DefaultSkins{std::nullopt, {"blue", "green"}, {{"a.example", std::nullopt}, {"b.example", "green"}}};
    ui.frame(app);
    open_defaults();
    EXPECT_TRUE(ui.has("Server-wide default: (QVS built-in)"));
    EXPECT_EQ(ui.widget("set_skin_combo").text, "(pick a skin)");
    EXPECT_EQ(ui.widget("set_dom_combo").text, "(server-wide)");
    EXPECT_NEAR(ui.widget("set_skin_combo").max.x - ui.widget("set_skin_combo").min.x, 150.0f, 0.5f);
    EXPECT_FALSE(ui.widget("Set default").enabled);

    // The inherit marker is dimmed; a domain's own skin is not.
    const ImU32 dimmed = ImGui::GetColorU32(ImGuiCol_TextDisabled);
    EXPECT_EQ(ui.widget("(inherit)").colour, dimmed);
    // With the selectors closed and no skins listed, the only widget of this name is the cell in
    // the domain's row.
    EXPECT_NE(ui.widget("green").colour, dimmed);
    EXPECT_TRUE(ui.has("a.example"));
    EXPECT_TRUE(ui.has("b.example"));

    // A name made of spaces counts as no choice, just like an empty one.
    for (const char* blank : {"", "   "}) {
        app.set_skin = blank;
        ui.frame(app);
        EXPECT_FALSE(ui.widget("Set default").enabled) << "'" << blank << "'";
    }
    app.set_skin = "  gone-skin ";  // not in the record: still shown and used
    ui.frame(app);
    // The selector shows the name as it is stored, spaces included; they are trimmed only when it
    // is used, as the log line below shows.
    EXPECT_EQ(ui.widget("set_skin_combo").text, "  gone-skin ");
    EXPECT_TRUE(ui.widget("Set default").enabled);
    app.port = "x";
    ui.click(app, "Set default");
    ASSERT_FALSE(app.log.empty());
    // No domain was chosen, so the change is for the whole server.
    EXPECT_EQ(app.log.front(), "Setting server-wide default skin -> gone-skin...");

    app.defaults->server_default = "blue";
    app.deploy_busy = true;
    ui.frame(app);
    EXPECT_TRUE(ui.has("Server-wide default: blue"));
    EXPECT_FALSE(ui.widget("Set default").enabled);
    EXPECT_TRUE(ui.widget("set_skin_combo").enabled) << "the selectors stay usable";
}

TEST_F(PanelsTest, DomainSelectorIsWideEnoughForItsLongestEntry) {
    const std::string longest = "shop.eu-west.demo.example";
    app.defaults = DefaultSkins{"blue", {"blue"}, {{"a.example", std::nullopt}, {longest, "blue"}}};
    ui.frame(app);
    open_defaults();
    const WidgetInfo& closed = ui.widget("set_dom_combo");
    // The selector's arrow is a square as high as the frame, so the width must hold the text and
    // one frame height more.
    EXPECT_GE(closed.max.x - closed.min.x, ui::text_width(longest) + ImGui::GetFrameHeight())
        << "the longest domain and the arrow fit";
    EXPECT_LE(ui.widget("Set default").max.x, 600.0f) << "the row keeps its button in the window";
}

TEST_F(PanelsTest, SelectorsSetTheSkinAndTheDomain) {
    // The one domain has no skin of its own, so the word green is not in the table and the click
    // below can only meet the selector's entry.
    app.defaults = DefaultSkins{"blue", {"blue", "green"}, {{"a.example", std::nullopt}}};
    ui.frame(app);
    open_defaults();
    ui.click(app, "set_skin_combo");
    // The click opens the list, and the next frame draws its entries, so they can be looked up
    // only after it.
    ui.frame(app);
    ASSERT_TRUE(ui.has("green")) << "the open selector lists the skins";
    ui.click(app, "green");
    EXPECT_EQ(app.set_skin, "green");
    // Frames for the list to close and for the selector to be drawn with the new choice.
    ui.frame(app);
    ui.frame(app);
    EXPECT_EQ(ui.widget("set_skin_combo").text, "green");

    ui.click(app, "set_dom_combo");
    ui.frame(app);
    ASSERT_TRUE(ui.has("a.example"));
    ui.click(app, "a.example");
    EXPECT_EQ(app.set_domain, "a.example");
    ui.frame(app);
    ui.frame(app);
    EXPECT_EQ(ui.widget("set_dom_combo").text, "a.example");

    ui.click(app, "set_dom_combo");
    ui.frame(app);
    ui.click(app, "(server-wide)");
    // The entry for the whole server is stored as an empty domain, not as its label.
    EXPECT_EQ(app.set_domain, "");
}

TEST_F(PanelsTest, BrowseButtonTakesThePickedFolderAndACancelChangesNothing) {
    // The dialog runs on a thread of its own; its answer lands in a later frame.
    std::optional<std::string> pick = "/srv/skins/blue";
    // Atomic because the dialog's thread raises it while the test's thread reads it.
    std::atomic<int> calls = 0;
    // Reads pick by reference on the dialog's thread. The test therefore changes pick only after
    // it has seen the dialog closed, as with the reset below.
    ui.ui().pick_folder = [&](std::stop_token) {
        ++calls;
        return ui::FolderDialog::Answer(pick);
    };
    const auto closed = [&](const PelterApp&) { return !ui.ui().folder_dialog.is_open(); };
    app.source_dir = "/old";
    ui.frame(app);
    ui.click(app, "Browse...");
    // The wait draws frames, as the answer is taken up by a frame and not by the thread that
    // produced it.
    ASSERT_TRUE(ui.frames_until(app, closed));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(app.source_dir, "/srv/skins/blue");
    pick.reset();
    ui.click(app, "Browse...");
    ASSERT_TRUE(ui.frames_until(app, closed));
    // Proves that the dialog was asked a second time. Otherwise the unchanged folder below could
    // just mean that the click did nothing.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(app.source_dir, "/srv/skins/blue");
    EXPECT_TRUE(app.log.empty());
}

// The log pane's child window, found by its name.
ImGuiWindow* log_window() {
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
        if (std::string_view(w->Name).find("##log_pane") != std::string_view::npos) return w;
    }
    return nullptr;
}

TEST_F(PanelsTest, LogPaneSticksToTheEndUnlessScrolledUp) {
    for (int i = 0; i < 200; ++i) app.log.push_back("line " + std::to_string(i));
    ui.frame(app);
    // ImGui works out how far a window can scroll from the content of the frame before, so the end
    // is known only in the second frame.
    ui.frame(app);
    ImGuiWindow* pane = log_window();
    ASSERT_NE(pane, nullptr);
    EXPECT_GT(pane->ScrollMax.y, 0.0f);
    EXPECT_FLOAT_EQ(pane->Scroll.y, pane->ScrollMax.y);

    app.log.push_back("a new line");
    ui.frame(app);
    ui.frame(app);
    EXPECT_FLOAT_EQ(pane->Scroll.y, pane->ScrollMax.y) << "follows the end";

    ui.scroll(app, pane->Rect().GetCenter(), 5.0f);  // wheel up
    // A copy of the position, to compare with after the log has grown.
    const float held = pane->Scroll.y;
    EXPECT_LT(held, pane->ScrollMax.y);
    app.log.push_back("another line");
    ui.frame(app);
    ui.frame(app);
    // The new line moves the end further down, so a pane that still followed it would no longer be
    // at the held position.
    EXPECT_FLOAT_EQ(pane->Scroll.y, held) << "stays where the operator scrolled";
}

TEST_F(PanelsTest, LongLogLineWrapsWholeInsideThePane) {
    // The second line is there to mark where the first one ends.
    app.log = {std::string(10'000, 'x'), "after"};
    for (int i = 0; i < 3; ++i) ui.frame(app);
    ImGuiWindow* pane = log_window();
    ASSERT_NE(pane, nullptr);
    EXPECT_EQ(pane->ScrollMax.x, 0.0f) << "no horizontal scrolling";
    const float glyph = ui::text_width("x");
    const float line_height = ui.ui().fonts.mono->FontSize;
    const float width = pane->ContentRegionRect.GetWidth();
    // The top of the second line is the height the first one takes up; divided by the height of a
    // row, it gives the number of rows.
    const float rows = ui.ui().log_lines.tops[1] / line_height;
    // Every character is laid out: rows times characters per row covers 10,000.
    (void)glyph;
    // The log's font has one width for all characters, so measuring a single x is enough.
    const float chars_per_row = width / ui.ui().fonts.mono->CalcTextSizeA(line_height, FLT_MAX, 0, "x").x;
    // The two per cent allow for the part of a character left over at the end of a row and for
    // rounding. Text cut off at the edge would give far too few rows.
    EXPECT_GE(rows * chars_per_row, 10'000.0f * 0.98f);
    EXPECT_GT(rows, 50.0f);
}

TEST_F(PanelsTest, EmptyLogStillFillsTheRestAndFoldingBrowseGivesItHeight) {
    app.skins = {"alpha"};
    ui.frame(app);
    ui.frame(app);
    ImGuiWindow* pane = log_window();
    ASSERT_NE(pane, nullptr);
    // Kept as a number because the window's own size changes once the section is folded.
    const float open_height = pane->Size.y;
    EXPECT_GT(open_height, 64.0f);
    ui.click(app, ui::BROWSE_SECTION);
    ui.frame(app);
    EXPECT_FALSE(ui.widget(ui::BROWSE_SECTION).selected);
    // The form above has not changed, so the added height is what the folded section gave up.
    EXPECT_GT(pane->Size.y, open_height);
    // Bottom of the pane right above the footer.
    EXPECT_LT(ui.widget(ui::PRODUCT_LINE).min.y - pane->Rect().Max.y, 30.0f);
}

}  // namespace
}  // namespace pelter::test

// ---- The plan view and the question before a deploy ----

namespace pelter::test {
namespace {

PlannedFile planned(std::string name, PlanKind kind, bool upload, bool on_server) {
    // Kind, upload and on_server are set apart from each other since they are not tied: a new file
    // can lie over one the server already has. A server-only entry has no item because no local
    // file stands behind it; the others share item 0, as these tests send nothing.
    return {.name = std::move(name),
            .kind = kind,
            .reason = std::string(plan_kind_word(kind)) + " because",
            .size = 10,
            .upload = upload,
            .item = kind == PlanKind::ServerOnly ? std::nullopt : std::optional<std::size_t>(0),
            .on_server = on_server};
}

// A plan with every kind: two new (one of them over a file the server has
// from elsewhere), one changed, two unchanged, one of each other kind.
PlanResult mixed_plan(bool changed_only, bool skin_exists) {
    // Uploads with changed_only are a, b and c, so 3; without it the unchanged d and e join them,
    // so 5. Files overwritten are those uploaded that are on the server: b and c make 2, with d
    // and e 4. Only a.html is new there in both cases. The questions tested below carry these
    // counts.
    PlanResult result{
        .plan = {.files = {planned("a.html", PlanKind::New, true, false), planned("b.css", PlanKind::New, true, true),
                           planned("c.js", PlanKind::Changed, true, true),
                           planned("d.png", PlanKind::Unchanged, !changed_only, true),
                           planned("e.png", PlanKind::Unchanged, !changed_only, true),
                           planned("f.tmp", PlanKind::Excluded, false, false),
                           planned("g.old", PlanKind::ServerOnly, false, true),
                           planned("h.lnk", PlanKind::Skipped, false, false)},
                 .changed_only = changed_only},
        .skin_exists = skin_exists};
    return result;
}

JobRequest settings_for(std::string skin) {
    JobRequest settings;
    settings.skin_name = std::move(skin);
    return settings;
}

// Gives the rows as name=kind in the order they were drawn. Rows that are filtered out or not laid
// out are missing, so the size of the result is what is shown and not what the plan holds.
std::vector<std::string> rows_drawn(const HeadlessUi& ui) {
    std::vector<std::string> names;
    const std::string prefix = ui::PLAN_ROW_PREFIX;
    for (const WidgetInfo& w : ui.recorder().widgets)
        if (w.label.starts_with(prefix)) names.push_back(w.label.substr(prefix.size()) + "=" + w.text);
    return names;
}

TEST_F(TallPanelsTest, PlanTableShowsEveryKindWithTotalsThatFilterIt) {
    app.plan_view.previewed_skin = "big";
    app.plan_view.previewed_folder = "/srv/site";
    app.skin_name = "typed since";  // the title names what was planned
    // Hands the plan over as the event a planning job would send, so no job or server is needed.
    apply_plan_event(app, PlanEvent{PlanEvent::Planned{mixed_plan(true, true)}});
    ui.frame(app);
    ui.frame(app);
    EXPECT_EQ(rows_drawn(ui),
              (std::vector<std::string>{"a.html=new", "b.css=new", "c.js=changed", "d.png=unchanged", "e.png=unchanged",
                                        "f.tmp=excluded", "g.old=server-only", "h.lnk=skipped"}));
    EXPECT_TRUE(ui.has("Plan: 'big' from /srv/site"));
    EXPECT_TRUE(ui.has("3 files to upload with Deploy changes"));
    // The totals in the kinds' order; each one shows its kind alone, a second click all again.
    float last_x = -1.0f;
    for (const char* total :
         {"all: 8", "new: 2", "changed: 1", "unchanged: 2", "excluded: 1", "server-only: 1", "skipped: 1"}) {
        // The totals may wrap, so height and x are joined into one number in reading order: a
        // lower row outweighs any x in a 600-point window. For instance, x 50 at height 700 gives
        // 7,000,050, and x 10 at height 720 gives 7,200,010.
        EXPECT_GT(ui.widget(total).min.x + ui.widget(total).min.y * 10000, last_x) << total;
        last_x = ui.widget(total).min.x + ui.widget(total).min.y * 10000;
    }
    ui.click(app, "unchanged: 2");
    ui.frame(app);
    EXPECT_EQ(rows_drawn(ui), (std::vector<std::string>{"d.png=unchanged", "e.png=unchanged"}));
    EXPECT_TRUE(ui.widget("unchanged: 2").selected);
    ui.click(app, "unchanged: 2");
    ui.frame(app);
    EXPECT_EQ(rows_drawn(ui).size(), 8u);
    // Sets a filter first, so that the click on the total of all has something to undo.
    ui.click(app, "server-only: 1");
    ui.click(app, "all: 8");
    ui.frame(app);
    EXPECT_EQ(rows_drawn(ui).size(), 8u);

    ui.click(app, ui::CLOSE_PLAN);
    ui.frame(app);
    EXPECT_TRUE(rows_drawn(ui).empty());
    EXPECT_FALSE(ui.has("all: 8"));
}

TEST_F(PanelsTest, BigPlanLaysOutOnlyTheRowsInViewAndTheFilterKeepsThemCheap) {
    PlanResult result;
    for (int i = 0; i < 20000; ++i) {
        // Adding 100000 gives all names six digits, so their order by name is also their order by
        // number. Every thousandth file, starting at 7, is changed: 7, 1007 and so on to 19007,
        // which makes 20.
        result.plan.files.push_back(planned("file" + std::to_string(100000 + i),
                                            i % 1000 == 7 ? PlanKind::Changed : PlanKind::Unchanged, true, true));
    }
    apply_plan_event(app, PlanEvent{PlanEvent::Planned{result}});
    ui.frame(app);
    ui.frame(app);
    const auto drawn = rows_drawn(ui);
    EXPECT_GE(drawn.size(), 5u);
    // Twenty rows out of 20,000: a table that laid out all of them would be slow in each frame.
    EXPECT_LE(drawn.size(), 20u) << "rows out of view are not laid out";
    ui.click(app, "changed: 20");
    ui.frame(app);
    // The first changed file is number 7, so the filter has skipped the seven unchanged ones
    // before it.
    EXPECT_EQ(rows_drawn(ui).front(), "file100007=changed");
    EXPECT_LE(rows_drawn(ui).size(), 14u) << "a screenful of the twenty";
}

TEST_F(PanelsTest, VerifyShowsItsProblemsInTheSameTable) {
    VerifyReport report{.skin = "big", .dir = "/srv/site"};
    // One file of each result adds up to the 4 files of the summary line.
    report.counts = {.files = 4, .matched = 1, .differ = 1, .missing = 1, .server_only = 1};
    // Given in another order than the expected rows, so the test also covers the table's sorting:
    // differing first, then missing, then server-only.
    report.problems = {
        {.kind = VerifyProblem::Kind::ServerOnly, .name = "old.css", .server_size = 3},
        {.kind = VerifyProblem::Kind::Differs, .name = "index.html", .offset = 4, .server_size = 9, .local_size = 9},
        {.kind = VerifyProblem::Kind::Missing, .name = "new.js", .local_size = 2},
    };
    app.plan_view.verifying = true;
    apply_verify_event(app, VerifyEvent{VerifyEvent::Done{report}});
    EXPECT_FALSE(app.plan_view.verifying);
    ui.frame(app);
    ui.frame(app);
    EXPECT_EQ(rows_drawn(ui),
              (std::vector<std::string>{"index.html=differs", "new.js=missing", "old.css=server-only"}));
    EXPECT_TRUE(ui.has("Verify: 'big' against /srv/site"));
    EXPECT_TRUE(ui.has("1/4 files match, 1 differ, 1 missing, 1 server-only, 0 failed"));
    // The total of all is 3 and not 4, because the table lists problems and the matching file is
    // none.
    for (const char* total : {"all: 3", "differs: 1", "missing: 1", "server-only: 1"}) EXPECT_TRUE(ui.has(total));
    EXPECT_FALSE(ui.has("failed: 0")) << "only the kinds found";
}

// A plan made for a deploy into a skin the server has: the deploy waits for
// the answer, and the question counts what it would overwrite and add.
TEST_F(TallPanelsTest, DeployIntoAnExistingSkinAsksWithThePlansCountsAndCancelSendsNothing) {
    struct Case {
        bool changed_only;
        std::string question;
    };
    const Case cases[] = {
        {true, "Deploy into the existing skin 'big': 2 files overwritten, 1 new. Continue?"},
        {false, "Deploy into the existing skin 'big': 4 files overwritten, 1 new. Continue?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.question);
        app.skin_name = "big";
        // Sets up the state in which a deploy waits for its plan: the settings are held here and
        // the app counts as busy. The plan's arrival must move them on to asked_deploy and free
        // the app while the question is open.
        app.plan_view.planned_deploy = HeldDeploy{settings_for("big"), c.changed_only};
        app.deploy_busy = true;
        apply_plan_event(app, PlanEvent{PlanEvent::Planned{mixed_plan(c.changed_only, true)}});
        EXPECT_FALSE(app.deploy_busy);
        EXPECT_FALSE(app.plan_view.planned_deploy.has_value());
        ASSERT_TRUE(app.plan_view.asked_deploy.has_value());
        EXPECT_EQ(app.plan_view.question, c.question);
        ui.frame(app);
        // A second frame lets the question settle in place before its button is clicked.
        ui.frame(app);
        EXPECT_EQ(ui.widget(ui::DEPLOY_QUESTION).text, c.question);
        EXPECT_EQ(rows_drawn(ui).size(), 8u) << "the plan asked about is in the table behind the question";

        ui.click(app, ui::CANCEL_DEPLOY);
        EXPECT_FALSE(app.plan_view.asked_deploy.has_value());
        EXPECT_FALSE(app.deploy_busy);
        // Clearing the question is not enough for a cancel; no channel of a started deploy may
        // exist either.
        EXPECT_FALSE(app.recorded_deploy_rx.has_value()) << "no deploy started";
        EXPECT_EQ(app.log.back(), "Deploy into 'big' cancelled: nothing was sent");
        ui.frame(app);
        EXPECT_FALSE(ui.has(ui::CONTINUE_DEPLOY));
    }
    // Checks the singular, which neither plan above reaches. The numbers are the files overwritten
    // and the new ones, in that order.
    EXPECT_EQ(overwrite_question("big", {1, 0}),
              "Deploy into the existing skin 'big': 1 file overwritten, 0 new. Continue?");
}

TEST_F(PanelsTest, APlanThatFailsOrStopsEndsTheDeployItWasFor) {
    struct Case {
        PlanEvent end;
        std::string status;
        DeployOutcome outcome;
    };
    const Case cases[] = {
        {PlanEvent{PlanEvent::Failed{make_error(ErrorKind::Transport, "refused")}}, "failed: ", DeployOutcome::Failed},
        {PlanEvent{PlanEvent::Stopped{}}, "stopped", DeployOutcome::Stopped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // Held anew for each case, since the event of the case before has let it go.
        app.plan_view.planned_deploy = HeldDeploy{settings_for("big"), true};
        app.deploy_busy = true;
        apply_plan_event(app, c.end);
        EXPECT_FALSE(app.deploy_busy);
        EXPECT_FALSE(app.plan_view.planned_deploy.has_value());
        EXPECT_FALSE(app.plan_view.asked_deploy.has_value());
        ASSERT_TRUE(app.status.has_value());
        // Only the beginning is compared, as the text of the error follows the word failed.
        EXPECT_TRUE(app.status->starts_with(c.status)) << *app.status;
        EXPECT_EQ(app.outcome, c.outcome);
        ui.frame(app);
        // With no plan there is nothing to confirm, so the question must not come up for a deploy
        // that has already ended.
        EXPECT_FALSE(ui.has(ui::CONTINUE_DEPLOY));
    }
}

}  // namespace
}  // namespace pelter::test
