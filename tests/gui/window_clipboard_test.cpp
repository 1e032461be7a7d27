// The real window's Copy button under Xvfb: after listing the skins of a
// development server, a click on the log's Copy puts the log lines on the X
// selection CLIPBOARD, which the window serves while it runs.
#include "headless_ui.hpp"
#include "apps/pelter-gui/ui/panels.hpp"
#include "window_driver.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

namespace pelter::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WindowClipboard, TheLogsCopyPutsTheLogLinesOnTheXClipboard) {
    Xvfb x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    DevServerOptions options;
    options.import_skins = {{"quorl-blue", sample_skin_dir()}};
    DevServer server = DevServer::start(options);
    const fs::path err = fs::temp_directory_path() / ("pelter-gui-clipboard-" + std::to_string(getpid()));
    const pid_t gui = spawn_window(x, server, err);
    const std::optional<std::string> window = find_window(x, gui);
    ASSERT_TRUE(window.has_value()) << "no window titled quorl Pelter: " << read_file(err);

    // Where the widgets are, before and after the list arrives: the same
    // fonts and sizes lay out the same.
    HeadlessUi layout;
    PelterApp app;
    const auto settle = [&] {
        for (int i = 0; i < 3; ++i) layout.frame(app);  // sizes settle in the first frames after a change
    };
    settle();
    const ImVec2 port = layout.widget("Port:").centre();
    const ImVec2 list = layout.widget("List skins").centre();
    app.skins = {"quorl-blue"};
    app.log = {"Listing skins...", "1 skins"};
    settle();
    const ImVec2 copy = layout.widget(ui::COPY_LOG).centre();

    ASSERT_TRUE(list_skins(x, *window, server, port, list)) << "the server saw no list request:\n" << server.log_text();
    // The result reaches the log a moment after the request: copy again until
    // the clipboard holds the lines of the last try (on a busy machine an
    // earlier try may have clicked before the port was typed, and its lines
    // come first). Each line comes behind the time it first showed.
    const std::regex expected(
        "(^|\n)[0-2][0-9]:[0-5][0-9]:[0-5][0-9] Listing skins\\.\\.\\.\n"
        "[0-2][0-9]:[0-5][0-9]:[0-5][0-9] 1 skins$");
    std::string copied;
    for (int i = 0; i < 50 && !std::regex_search(copied, expected); ++i) {
        click_at(x, *window, copy);
        std::this_thread::sleep_for(100ms);
        copied = x.run("timeout 5 xclip -o -selection clipboard");
    }
    EXPECT_TRUE(std::regex_search(copied, expected)) << copied;
    EXPECT_TRUE(std::regex_search(copied, std::regex("^[0-2][0-9]:[0-5][0-9]:[0-5][0-9] Listing skins\\.\\.\\.\n")))
        << copied;
    EXPECT_FALSE(copied.ends_with("\n")) << "lines joined, no line end after the last";

    const std::optional<int> status = close_window(gui);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << read_file(err);
    fs::remove(err);
}

}  // namespace
}  // namespace pelter::test
