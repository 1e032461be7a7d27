// The real pelter-gui program: start-up without a display, and under an Xvfb
// display that the test starts itself, against the development server.
#include "support/devserver.hpp"
#include "support/subprocess.hpp"
#include "headless_ui.hpp"
#include "real_window.hpp"
#include "window_driver.hpp"
#include "x_display.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace pelter::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WindowProcess, WithoutADisplayOneErrorLineAndStatus1) {
    const fs::path err = fs::temp_directory_path() / ("pelter-gui-nodisplay-" + std::to_string(getpid()));
    const pid_t pid = spawn({PELTER_GUI_PATH, "--ignored", "arguments"}, {"PATH=/usr/bin:/bin", "HOME=/tmp"}, err);
    const std::optional<int> status = wait_exit(pid, 20s);
    ASSERT_TRUE(status.has_value()) << "still running without a display";
    EXPECT_EQ(*status, 1);
    const std::string text = read_file(err);
    fs::remove(err);
    EXPECT_TRUE(text.starts_with("Error: ")) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_TRUE(text.ends_with("\n"));
    // The line names the program that needs no display.
    EXPECT_NE(text.find("no display"), std::string::npos) << text;
    EXPECT_NE(text.find("`pelter`"), std::string::npos) << text;
}

// --help and --version answer on standard output and end with 0 before any
// window system is asked for, wherever they stand among the arguments.
TEST(WindowProcess, WithoutADisplayHelpAndVersionAnswerAndExit0) {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    std::string version;
    std::getline(std::ifstream(PELTER_VERSION_FILE), version);
    ASSERT_FALSE(version.empty());
    struct Case {
        std::vector<std::string> args;
        std::string starts_with;
        std::string holds;
    };
    const std::vector<Case> cases = {
        {{"--version"}, "pelter-gui " + version + "\n", ""},
        {{"--ignored", "--version"}, "pelter-gui " + version + "\n", ""},
        {{"--help"}, "Usage: pelter-gui", "`pelter`"},
        {{"x", "--help", "--version"}, "Usage: pelter-gui", "QVS_PASSWORD"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {PELTER_GUI_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ProgramResult run = run_program(argv, 20s);
        const std::string shown = ::testing::PrintToString(c.args);
        ASSERT_TRUE(run.finished_in_time) << shown;
        EXPECT_EQ(run.exit_status, std::optional<int>(0)) << shown;
        EXPECT_TRUE(run.output.starts_with(c.starts_with)) << shown << ": " << run.output;
        EXPECT_NE(run.output.find(c.holds), std::string::npos) << shown << ": " << run.output;
        if (c.holds.empty()) {
            EXPECT_EQ(run.output, c.starts_with) << shown;
        }
    }
}

// A headless Weston: a Wayland compositor without any input seat, the
// set-up in which SDL 2.26's Wayland driver dereferences a missing seat.
class HeadlessWeston {
public:
    HeadlessWeston() {
        runtime_ = fs::temp_directory_path() / ("pelter-weston-" + std::to_string(getpid()));
        fs::create_directories(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all);
        pid_ = spawn({"/usr/bin/weston", "--backend=headless-backend.so", "--socket=" + socket_},
                     {"PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + runtime_.string()}, runtime_ / "weston.log");
        for (int i = 0; i < 200 && !fs::exists(runtime_ / socket_); ++i) std::this_thread::sleep_for(20ms);
    }
    ~HeadlessWeston() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        fs::remove_all(runtime_);
    }
    bool running() const { return fs::exists(runtime_ / socket_); }
    std::vector<std::string> env() const {
        return {"PATH=/usr/bin:/bin", "HOME=/tmp", "XDG_RUNTIME_DIR=" + runtime_.string(), "WAYLAND_DISPLAY=" + socket_,
                "SDL_VIDEODRIVER=wayland"};
    }

private:
    fs::path runtime_;
    std::string socket_ = "pelter-test";
    pid_t pid_ = -1;
};

TEST(WindowProcess, WaylandWithoutASeatFallsBackToX11OrFailsCleanly) {
    HeadlessWeston weston;
    ASSERT_TRUE(weston.running()) << "weston did not start";
    const fs::path err = fs::temp_directory_path() / ("pelter-gui-wayland-" + std::to_string(getpid()));

    // No X11 either: an error line, not a crash.
    pid_t pid = spawn({PELTER_GUI_PATH}, weston.env(), err);
    std::optional<int> status = wait_exit(pid, 20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1) << read_file(err);
    const std::string text = read_file(err);
    EXPECT_TRUE(text.starts_with("Error: ")) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;

    // With an X display beside it: the window opens there.
    Xvfb x;
    ASSERT_FALSE(x.display().empty());
    std::vector<std::string> env = weston.env();
    env.push_back("DISPLAY=" + x.display());
    pid = spawn({PELTER_GUI_PATH}, env, err);
    std::string window;
    for (int i = 0; i < 200 && window.empty(); ++i) {
        std::this_thread::sleep_for(50ms);
        window = x.run("xdotool search --name '^quorl Pelter$'");
        if (wait_exit(pid, 1ms)) break;
    }
    EXPECT_FALSE(window.empty()) << read_file(err);
    kill(pid, SIGTERM);
    status = wait_exit(pid, 10s);
    if (!status) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    EXPECT_EQ(status, std::optional<int>(0)) << read_file(err);
    fs::remove(err);
}

TEST(WindowProcess, UnderXvfbTheWindowListsSkinsOnAClick) {
    Xvfb x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    DevServerOptions options;
    options.import_skins = {{"quorl-blue", sample_skin_dir()}};
    DevServer server = DevServer::start(options);

    const fs::path dir = artefact_dir();
    const fs::path err = dir / "window-stderr.txt";
    const pid_t gui = spawn_window(x, server, err);
    const std::string window = find_window(x, gui).value_or("");
    ASSERT_FALSE(window.empty()) << "no window titled quorl Pelter: " << read_file(err);
    const std::string geometry = x.run("xdotool getwindowgeometry " + window);
    EXPECT_NE(geometry.find("Geometry: 600x820"), std::string::npos) << geometry;
    // The minimum size and the logo as icon, as the window manager sees them.
    const std::string hints = x.run("xprop -id " + window + " WM_NORMAL_HINTS _NET_WM_ICON");
    EXPECT_NE(hints.find("program specified minimum size: 500 by 520"), std::string::npos) << hints;
    EXPECT_NE(hints.find("Icon (128 x 128)"), std::string::npos) << hints.substr(0, 300);
    const std::optional<ScreenPlace> place = window_place(x, window);
    ASSERT_TRUE(place.has_value());
    const auto [left, top] = *place;

    // Where the widgets are: the same fonts and sizes lay out the same.
    HeadlessUi layout;
    PelterApp app;
    for (int i = 0; i < 3; ++i) layout.frame(app);  // tables size their columns in the first frames
    const ImVec2 port = layout.widget("Port:").centre();
    const ImVec2 list = layout.widget("List skins").centre();
    const ImVec2 below = layout.widget("List skins").max;

    std::this_thread::sleep_for(300ms);
    const fs::path before = dir / "window-before-click.png";
    const fs::path after = dir / "window-after-list-skins.png";
    x.run("import -window root '" + before.string() + "'");

    const bool requested = list_skins(x, window, server, port, list);
    EXPECT_TRUE(requested) << "the server saw no list request:\n" << server.log_text();
    std::this_thread::sleep_for(500ms);
    x.run("import -window root '" + after.string() + "'");

    // The skins list appears under the buttons.
    const std::string region = "400x60+" + std::to_string(left) + "+" +
                               std::to_string(top + static_cast<int>(below.y) + 2);
    EXPECT_GT(differing_pixels(x, before, after, region), 100) << "nothing new below the buttons";

    // A pointer moved onto an enabled button shows its hover text, and the
    // text goes when the pointer leaves the window (xdotool warps the pointer,
    // as remote desktops do).
    const ImVec2 create = layout.widget("Create empty skin").centre();
    const fs::path hovered = dir / "window-hover-text.png";
    const fs::path left_window = dir / "window-pointer-outside.png";
    x.run("xdotool" + pointer_to(window, create));
    std::this_thread::sleep_for(500ms);
    x.run("import -window root '" + hovered.string() + "'");
    x.run("xdotool mousemove 0 0");
    std::this_thread::sleep_for(500ms);
    x.run("import -window root '" + left_window.string() + "'");
    const std::string tooltip = "300x40+" + std::to_string(left + static_cast<int>(create.x)) + "+" +
                                std::to_string(top + static_cast<int>(create.y) + 12);
    EXPECT_GT(differing_pixels(x, hovered, left_window, tooltip), 100)
        << "no hover text that comes and goes with the pointer";

    const std::optional<int> status = close_window(gui);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << read_file(err);
}

}  // namespace
}  // namespace pelter::test
