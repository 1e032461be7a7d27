// The folder dialog on its own thread: frames go on while it is open, the
// form is held meanwhile, its answer lands in the next frames, and an ending
// window stops it.
#include "apps/pelter-gui/ui/folder_dialog.hpp"
#include "headless_ui.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace pelter::test {
namespace {

using namespace std::chrono_literals;
using ui::FolderDialog;

// Labels handed to ui.widget(), so each must name a widget the form draws. The first test expects
// all of them disabled while the dialog is open and enabled again once its answer is in the form.
const std::vector<std::string> HELD = {
    "Skin name:", "Source folder:", "Server:",           "Port:",      "User:", "Password:",
    "Browse...",  "Deploy all",     "Create empty skin", "Clear cache"};

// A picker that stays open until the test answers for the operator (or, on
// a window that waits for it, until a limit the test notices).
struct HeldPicker {
    std::promise<FolderDialog::Answer> operator_answer;
    // Declared after operator_answer because members are initialised in declaration order. It is
    // shared so that every copy of the picker can wait for the same answer.
    std::shared_future<FolderDialog::Answer> answer = operator_answer.get_future().share();
    // Atomic and on the heap: the picker counts on the dialog's thread while the test reads the
    // number between frames.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

    // The lambda copies the future and the counter instead of capturing this, so it does not
    // depend on where the HeldPicker lives. It ignores the stop token and returns only on an
    // answer or after five seconds.
    FolderDialog::Picker picker() {
        return [answer = answer, calls = calls](std::stop_token) {
            ++*calls;
            if (answer.wait_for(5s) != std::future_status::ready) {
                return FolderDialog::Answer(std::unexpected("no answer"));
            }
            return answer.get();
        };
    }
};

TEST(FolderDialogInTheWindow, FramesGoOnWhileItIsOpenAndTheFormIsHeld) {
    HeadlessUi ui;
    PelterApp app;
    app.source_dir = "/old";
    HeldPicker held;
    ui.ui().pick_folder = held.picker();
    ui.frame(app);  // the form's table sizes its columns in the first frames
    ui.click(app, "Browse...");
    // The click only starts the dialog's thread, so frames are drawn until the picker has counted
    // its call.
    ASSERT_TRUE(ui.frames_until(app, [&](const PelterApp&) { return *held.calls == 1; }));
    for (int i = 0; i < 5; ++i) {
        const ui::FrameRequests requests = ui.frame(app);
        EXPECT_TRUE(requests.within_50ms) << "an open dialog is polled";
    }
    EXPECT_TRUE(ui.ui().folder_dialog.is_open());
    for (const std::string& item : HELD) EXPECT_FALSE(ui.widget(item).enabled) << item;
    EXPECT_TRUE(ui.widget("List skins").enabled) << "the browse section is not the dialog's";
    // The button is disabled by now, so this click must not reach the picker and the count stays
    // at 1.
    ui.click(app, "Browse...");
    EXPECT_EQ(*held.calls, 1) << "a second dialog was opened";
    EXPECT_EQ(app.source_dir, "/old");

    // Makes the waiting picker return. The path shows up only when a later frame takes the answer,
    // hence the wait on source_dir.
    held.operator_answer.set_value(ui::FolderPick("/srv/skins/blue"));
    ASSERT_TRUE(ui.frames_until(app, [](const PelterApp& a) { return a.source_dir == "/srv/skins/blue"; }));
    EXPECT_FALSE(ui.frame(app).within_50ms);
    for (const std::string& item : HELD) EXPECT_TRUE(ui.widget(item).enabled) << item;
    EXPECT_TRUE(app.log.empty());
}

TEST(FolderDialogInTheWindow, AnswersLandInTheFormOrTheLog) {
    struct Case {
        FolderDialog::Answer answer;
        std::string source_dir;
        std::vector<std::string> log;
    };
    // Written out in full, prefix included, so a changed NO_FOLDER_PICKER text is noticed here.
    const std::string nothing =
        "error: no folder picker available: install xdg-desktop-portal (with a desktop backend), zenity or kdialog";
    // A pick replaces the path byte for byte, an empty pick (cancel) leaves "/old" and logs
    // nothing, and an error leaves "/old" and adds one line with "error: " in front.
    const Case cases[] = {
        {ui::FolderPick("/home/ana/caf\xEF\xBF\xBD"), "/home/ana/caf\xEF\xBF\xBD", {}},
        {ui::FolderPick(), "/old", {}},
        {std::unexpected(std::string(ui::NO_FOLDER_PICKER)), "/old", {nothing}},
        {std::unexpected(std::string("folder picker failed: portal: it broke")),
         "/old",
         {"error: folder picker failed: portal: it broke"}},
    };
    for (const Case& c : cases) {
        HeadlessUi ui;
        PelterApp app;
        app.source_dir = "/old";
        ui.ui().pick_folder = [answer = c.answer](std::stop_token) { return answer; };
        ui.frame(app);
        ui.click(app, "Browse...");
        // Waits for the dialog to close, because a cancelled pick changes neither form nor log and
        // gives nothing else to wait for.
        EXPECT_TRUE(ui.frames_until(app, [&](const PelterApp&) { return !ui.ui().folder_dialog.is_open(); }));
        EXPECT_EQ(app.source_dir, c.source_dir);
        EXPECT_EQ(app.log, c.log);
    }
}

TEST(FolderDialog, OneAtATimeAndEndingStopsIt) {
    // Both promises live outside the inner block: the picker refers to them and runs until the
    // dialog's destructor is through.
    std::promise<void> stopped;
    std::future<void> saw_stop = stopped.get_future();
    std::promise<void> opened;
    std::future<void> was_opened = opened.get_future();
    {
        FolderDialog dialog;
        EXPECT_FALSE(dialog.is_open());
        EXPECT_EQ(dialog.take_answer(), std::nullopt);
        ASSERT_TRUE(dialog.open([&](std::stop_token stop) {
            opened.set_value();
            while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
            stopped.set_value();
            return FolderDialog::Answer(ui::FolderPick());
        }));
        // Refused even if the first picker's thread has not begun yet, since the test has not
        // waited for it at this point.
        EXPECT_FALSE(dialog.open([](std::stop_token) { return FolderDialog::Answer(ui::FolderPick("/x")); }));
        // Makes sure the picker is running, so that leaving the block stops a pick under way and
        // not one that never began.
        ASSERT_EQ(was_opened.wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(dialog.is_open());
        EXPECT_EQ(dialog.take_answer(), std::nullopt);
    }
    // A wait of zero gives a late thread no time to catch up: it is ready only if the destructor
    // asked for the stop and the picker got past its loop before the block ended.
    EXPECT_EQ(saw_stop.wait_for(0s), std::future_status::ready) << "the dialog outlived its owner";
}

}  // namespace
}  // namespace pelter::test
