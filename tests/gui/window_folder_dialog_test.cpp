// The real window under Xvfb with stub dialog programs on PATH and no usable
// session bus: the window says when there is no picker, keeps drawing while
// a slow dialog is open, takes its pick, and ends promptly with a dialog
// still open, taking the dialog's processes with it.
#include "apps/pelter-gui/ui/panels.hpp"
#include "real_window.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace pelter::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WindowFolderDialog : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "bin");
        ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    }

    // A zenity on the window's PATH that runs body (a shell script's lines).
    void zenity(const std::string& body) const {
        const fs::path program = dir / "bin" / "zenity";
        const fs::path draft = dir / "zenity.new";
        std::ofstream(draft) << "#!/bin/sh\n" << body;
        fs::permissions(draft, fs::perms::owner_all);
        fs::rename(draft, program);  // never half written when it is started
    }

    // Waits for the stub to leave a file.
    bool wait_for_file(const fs::path& file, std::chrono::seconds limit = 10s) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        return fs::exists(file);
    }

    fs::path shot(const std::string& name) const { return dir / (name + ".png"); }

    const pelter::test::TempDir scratch_;
    const fs::path dir = scratch_.path();
    Xvfb x;
};

TEST_F(WindowFolderDialog, NoPickerIsLoggedASlowDialogKeepsTheWindowDrawingAndItsPickLands) {
    const std::string no_bus = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string();
    RealWindow gui(x, {"PATH=" + (dir / "bin").string(), no_bus}, dir / "stderr.txt");
    ASSERT_FALSE(gui.window().empty()) << "no window titled quorl Pelter: " << gui.errors();
    std::this_thread::sleep_for(300ms);
    gui.screenshot(shot("idle"));
    const ImVec2 log_top = gui.widget("Log:").max;
    const std::string log_region = gui.region(ImVec2(8.0f, log_top.y + 2.0f), ImVec2(480.0f, log_top.y + 40.0f));

    // No portal, no zenity, no kdialog: a line in the log says what to install.
    gui.click("Browse...");
    EXPECT_TRUE(gui.wait_for_region(shot("idle"), shot("no-picker"), log_region)) << "nothing in the log";

    // A dialog that takes its time: the window greys the form and keeps
    // answering the pointer while the dialog is open.
    zenity("/bin/touch '" + (dir / "started").string() + "'\n/bin/sleep 6\n/bin/touch '" + (dir / "answered").string() +
           "'\nprintf '/srv/picked/by-the-stub\\n'\n");
    gui.move_to(ImVec2(0.0f, 0.0f));
    std::this_thread::sleep_for(300ms);
    gui.screenshot(shot("before-dialog"));
    gui.click("Browse...");
    ASSERT_TRUE(wait_for_file(dir / "started")) << "the dialog was not started";
    EXPECT_TRUE(gui.wait_for_region(shot("before-dialog"), shot("form-held"), gui.region("Skin name:"), true, 3s))
        << "the form was not drawn held while the dialog is open";
    const ImVec2 header = gui.widget(ui::BROWSE_SECTION).centre();
    const std::string header_region = gui.region(ui::BROWSE_SECTION);
    gui.move_to(header);
    EXPECT_TRUE(gui.wait_for_region(shot("form-held"), shot("header-hovered"), header_region, true, 2s))
        << "no hover shown while the dialog is open";
    gui.move_to(ImVec2(0.0f, 0.0f));
    EXPECT_TRUE(gui.wait_for_region(shot("header-hovered"), shot("header-left"), header_region, true, 2s))
        << "the hover did not go while the dialog is open";
    EXPECT_FALSE(fs::exists(dir / "answered")) << "the checks came too late: the dialog had closed";

    // Its answer fills the source folder, and the form is free again.
    ASSERT_TRUE(wait_for_file(dir / "answered"));
    EXPECT_TRUE(gui.wait_for_region(shot("before-dialog"), shot("picked"), gui.region("Source folder:")))
        << "the source folder did not change";
    EXPECT_TRUE(gui.wait_for_region(shot("before-dialog"), shot("form-free"), gui.region("Skin name:"), false))
        << "the form stayed held";

    // Ending the window with a dialog open ends the dialog and what it started.
    const fs::path pids = dir / "pids";
    zenity("/bin/sleep 60 &\necho $$ $! > '" + pids.string() + ".new'\n/bin/mv '" + pids.string() + ".new' '" +
           pids.string() + "'\nwait\n");
    gui.click("Browse...");
    ASSERT_TRUE(wait_for_file(pids)) << "the dialog was not started";
    pid_t shell = 0;
    pid_t sleeper = 0;
    std::ifstream(pids) >> shell >> sleeper;
    const auto asked = std::chrono::steady_clock::now();
    const std::optional<int> status = gui.close();
    EXPECT_EQ(status, std::optional<int>(0)) << "the window did not end by itself: " << gui.errors();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    for (int i = 0; i < 100 && (alive(shell) || alive(sleeper)); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(alive(shell)) << "the dialog outlived the window";
    EXPECT_FALSE(alive(sleeper)) << "the dialog's own child outlived the window";
}

}  // namespace
}  // namespace pelter::test
