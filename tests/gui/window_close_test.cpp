// The real window under Xvfb closed from the desktop (WM_DELETE_WINDOW):
// at once when idle; while a deploy runs it asks first and stays open, and a
// SIGTERM then still closes it without asking.
#include "support/devserver.hpp"
#include "headless_ui.hpp"
#include "window_driver.hpp"
#include "x_display.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace pelter::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WindowClose : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(x.display().empty()) << "Xvfb did not start"; }
    void TearDown() override {
        if (gui > 0 && !wait_exit(gui, 1ms)) close_window(gui);
        fs::remove(err);
    }

    // Starts the window against `server`; false when no window came.
    bool open_window(const DevServer& server) {
        gui = spawn({PELTER_GUI_PATH},
                    {"PATH=/usr/bin:/bin", "HOME=/tmp", "DISPLAY=" + x.display(), "QVS_USER=" + server.user(),
                     "QVS_PASSWORD=" + server.password()},
                    err);
        window = find_window(x, gui).value_or("");
        return !window.empty();
    }

    bool desktop_close() const {
        return x.run(std::string(PELTER_DESKTOP_CLOSE_PATH) + " " + window + " && echo sent") == "sent\n";
    }

    // Types a skin name and the server's port into the form and clicks Clear
    // cache, until the server logs the job's login; a busy machine gets a
    // second and a third try with longer pauses (ImGui sees keys once a frame).
    bool start_clear_cache(const DevServer& server) {
        HeadlessUi layout;
        PelterApp app;
        for (int i = 0; i < 3; ++i) layout.frame(app);
        const auto at = [&](const char* label) { return layout.widget(label).centre(); };
        for (int attempt = 1; attempt <= 3; ++attempt) {
            replace_field_text(x, window, at("Skin name:"), "slow", attempt);
            replace_field_text(x, window, at("Port:"), std::to_string(server.port()), attempt);
            click_at(x, window, at("Clear cache"));
            for (int i = 0; i < 100; ++i) {
                std::this_thread::sleep_for(50ms);
                if (server.log_text().find(" login user=") != std::string::npos) return true;
            }
        }
        return false;
    }

    Xvfb x;
    fs::path err = fs::temp_directory_path() / ("pelter-gui-close-" + std::to_string(getpid()));
    pid_t gui = -1;
    std::string window;
};

TEST_F(WindowClose, IdleItClosesAtOnce) {
    DevServer server = DevServer::start();
    ASSERT_TRUE(open_window(server)) << read_file(err);
    std::this_thread::sleep_for(300ms);  // the window's first frames
    ASSERT_TRUE(desktop_close());
    EXPECT_EQ(wait_exit(gui, 10s), std::optional<int>(0)) << read_file(err);
    gui = -1;
}

TEST_F(WindowClose, WhileADeployRunsItAsksFirstAndASignalStillClosesIt) {
    // The clear-cache command is answered only after 6 s: the deploy runs meanwhile.
    DevServerOptions options;
    options.extra_args = {"--fault", "slow-replies:6000"};
    DevServer server = DevServer::start(options);
    ASSERT_TRUE(open_window(server)) << read_file(err);
    ASSERT_TRUE(start_clear_cache(server)) << "the deploy did not start:\n" << server.log_text();
    ASSERT_TRUE(desktop_close());
    // The question is shown instead: the window is still there a second later.
    EXPECT_FALSE(wait_exit(gui, 1s)) << read_file(err);
    EXPECT_FALSE(x.run("xdotool search --name '^quorl Pelter$'").empty());
    // SIGTERM does not ask; the owner's end waits at most 2 s for the job.
    EXPECT_EQ(close_window(gui), std::optional<int>(0)) << read_file(err);
    gui = -1;
}

}  // namespace
}  // namespace pelter::test
