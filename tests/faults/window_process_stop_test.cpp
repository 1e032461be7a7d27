// The real pelter-gui program under Xvfb deploying 300 files to a server that
// carries out one command a second: Stop, clicked once the first store is
// in, ends the deploy "stopped" without waiting for the hundreds of stores
// in flight, and the cache is not cleared.
#include "fault_support.hpp"
#include "gui/headless_ui.hpp"
#include "obfuscate.hpp"
#include "apps/pelter-gui/ui/outcome_colours.hpp"
#include "stored_words.hpp"
#include "support/temp_dir.hpp"
#include "gui/window_driver.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace pelter::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int FILES = 300;
const std::string SKIN = "window-stop";

fs::path artefact_dir() {
    const fs::path dir = fs::path(PELTER_ARTEFACT_DIR);
    fs::create_directories(dir);
    return dir;
}

// "WxH+X+Y" of a widget on the screen.
std::string screen_region(const ui::WidgetInfo& widget, const ScreenPlace& place) {
    return std::to_string(static_cast<int>(widget.max.x - widget.min.x)) + "x" +
           std::to_string(static_cast<int>(widget.max.y - widget.min.y)) + "+" +
           std::to_string(place.left + static_cast<int>(widget.min.x)) + "+" +
           std::to_string(place.top + static_cast<int>(widget.min.y));
}

// How many pixels of `region` in the screenshot are near `colour`: the cores
// of its anti-aliased glyphs (the outcome colours lie further apart).
long pixels_of_colour(const Xvfb& x, const fs::path& shot, const std::string& region, ImU32 colour) {
    const ImVec4 c = ImGui::ColorConvertU32ToFloat4(colour);
    const std::string rgb = "rgb(" + std::to_string(static_cast<int>(c.x * 255 + 0.5f)) + "," +
                            std::to_string(static_cast<int>(c.y * 255 + 0.5f)) + "," +
                            std::to_string(static_cast<int>(c.z * 255 + 0.5f)) + ")";
    const std::string size = region.substr(0, region.find('+'));
    const std::string differing = x.run("compare -metric AE -fuzz 20% \\( '" + shot.string() + "' -crop " + region +
                                            " +repage \\) \\( -size " + size + " 'xc:" + rgb + "' \\) null:",
                                        true);
    const std::size_t times = size.find('x');
    const long all = std::stol(size.substr(0, times)) * std::stol(size.substr(times + 1));
    try {
        return all - static_cast<long>(std::stod(differing));
    } catch (...) {
        return -1;
    }
}

std::size_t files_on_server(const DevServer& server) {
    std::error_code error;
    std::size_t count = 0;
    for (auto it = fs::directory_iterator(server.data_dir() / "skins" / SKIN, error);
         !error && it != fs::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

TEST(WindowProcessStop, StopOnASlowServerEndsTheDeployStoppedWithoutWaitingForTheStoresInFlight) {
    TempDir source;
    for (int i = 0; i < FILES; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%04d.txt", i);
        source.write(name, std::string(10, 'x'));
    }
    Xvfb x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    DevServer server = start_faulty_server({"slow-replies:1000"});
    const fs::path dir = artefact_dir();
    const fs::path err = dir / "window-stop-stderr.txt";
    const pid_t gui = spawn_window(x, server, err);
    const std::optional<std::string> window = find_window(x, gui);
    ASSERT_TRUE(window.has_value()) << "no window titled quorl Pelter: " << read_file(err);
    const std::optional<ScreenPlace> place = window_place(x, *window);
    ASSERT_TRUE(place.has_value());

    // Where the form's parts are, and the Stop beside the bar and the status line once they show.
    HeadlessUi layout;
    PelterApp app;
    for (int i = 0; i < 3; ++i) layout.frame(app);  // tables size their columns in the first frames
    const ImVec2 port = layout.widget("Port:").centre();
    const ImVec2 skin = layout.widget("Skin name:").centre();
    const ImVec2 folder = layout.widget("Source folder:").centre();
    const ImVec2 deploy = layout.widget("Deploy all").centre();
    app.deploy_busy = true;
    app.progress_total = FILES;
    app.current_file = "f0000.txt";
    layout.frame(app);
    const ImVec2 stop = layout.widget("Stop").centre();
    app = PelterApp();
    app.status = "stopped";
    app.outcome = DeployOutcome::Stopped;
    layout.frame(app);
    const std::string status = screen_region(layout.widget("stopped"), *place);

    // The form filled in and the deploy started, until the server has its first store.
    bool connected = false;
    for (int attempt = 1; attempt <= 3 && !connected; ++attempt) {
        replace_field_text(x, *window, port, std::to_string(server.port()), attempt);
        replace_field_text(x, *window, skin, SKIN, attempt);
        replace_field_text(x, *window, folder, source.path().string(), attempt);
        click_at(x, *window, deploy);
        for (int i = 0; i < 100 && !connected; ++i) {
            std::this_thread::sleep_for(50ms);
            connected = server.log_text().find("opened from") != std::string::npos;
        }
    }
    ASSERT_TRUE(connected) << "the deploy did not connect:\n" << server.log_text();
    bool storing = false;
    for (int i = 0; i < 600 && !storing; ++i) {
        std::this_thread::sleep_for(50ms);
        storing = server.log_text().find(" file=\"f0") != std::string::npos;
    }
    ASSERT_TRUE(storing) << "the server saw no store:\n" << server.log_text();

    // Stop, then the status line turns the stopped colour; the bound only
    // keeps a broken window from holding the test.
    click_at(x, *window, stop);
    const fs::path shot = dir / "window-stopped.png";
    long stopped_pixels = 0;
    for (int look = 0; look < 60 && stopped_pixels <= 20; ++look) {
        std::this_thread::sleep_for(500ms);
        x.run("import -window root '" + shot.string() + "'");
        stopped_pixels = pixels_of_colour(x, shot, status, ui::STOPPED_COLOUR);
    }
    EXPECT_GT(stopped_pixels, 20) << "the status line never turned the stopped colour";
    // The hundreds of stores sent were not waited for: when the window said
    // stopped, the server had carried out only a few of them.
    EXPECT_LT(files_on_server(server), 100u);
    const std::string clear = reveal(CMD_CLEAR_SKIN_CACHE);
    EXPECT_EQ(server.log_text().find(" command " + clear.substr(0, clear.find(' ')) + " skin=\"" + SKIN + "\""),
              std::string::npos)
        << server.log_text();
    EXPECT_FALSE(wait_exit(gui, 1ms).has_value()) << "the window ended: " << read_file(err);

    const std::optional<int> exit_status = close_window(gui);
    ASSERT_TRUE(exit_status.has_value());
    EXPECT_EQ(*exit_status, 0) << read_file(err);
    const std::string errors = read_file(err);
    EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("runtime error:"), std::string::npos) << errors;
}

}  // namespace
}  // namespace pelter::test
