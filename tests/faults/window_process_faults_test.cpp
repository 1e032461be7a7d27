// The real pelter-gui program under Xvfb against a server that stops
// answering: while its job waits, the window still takes typing and redraws;
// when the server goes, the window runs on and closes with status 0.
#include "fault_support.hpp"
#include "gui/headless_ui.hpp"
#include "gui/x_display.hpp"

#include <gtest/gtest.h>

namespace pelter::test {
namespace {

namespace fs = std::filesystem;

fs::path artefact_dir() {
    const fs::path dir = fs::path(PELTER_ARTEFACT_DIR);
    fs::create_directories(dir);
    return dir;
}

// Where the window is on the screen, and the point of a widget in it.
struct Placed {
    std::string window;
    int left = 0;
    int top = 0;
    std::string move_to(ImVec2 p) const {
        return " mousemove --window " + window + " " + std::to_string(static_cast<int>(p.x)) + " " +
               std::to_string(static_cast<int>(p.y));
    }
};

std::optional<Placed> find_window(const Xvfb& x, pid_t gui) {
    std::string window;
    for (int i = 0; i < 200 && window.empty(); ++i) {
        std::this_thread::sleep_for(50ms);
        window = x.run("xdotool search --name '^quorl Pelter$'");
        if (wait_exit(gui, 1ms)) return std::nullopt;
    }
    if (window.empty()) return std::nullopt;
    Placed placed{window.substr(0, window.find('\n'))};
    const std::string geometry = x.run("xdotool getwindowgeometry " + placed.window);
    const std::size_t at = geometry.find("Position: ");
    if (at == std::string::npos ||
        std::sscanf(geometry.c_str() + at, "Position: %d,%d", &placed.left, &placed.top) != 2)
        return std::nullopt;
    return placed;
}

// Replaces a field's text by typing; ImGui sees key states once per frame,
// so keys are held a while, longer on each try.
void type_into(const Xvfb& x, const Placed& w, ImVec2 field, const std::string& text, int attempt) {
    const auto pause = [attempt] { std::this_thread::sleep_for(attempt * 150ms); };
    x.run("xdotool windowfocus --sync " + w.window);
    x.run("xdotool" + w.move_to(field) + " click 1");
    pause();
    for (const char* step : {"keydown ctrl", "keydown a", "keyup a", "keyup ctrl"}) {
        x.run(std::string("xdotool ") + step);
        pause();
    }
    x.run("xdotool type --delay " + std::to_string(attempt * 40) + " " + text);
    pause();
}

TEST(WindowProcessFaults, AStalledJobLeavesTheWindowResponsiveAndItClosesWithStatus0) {
    Xvfb x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    DevServer server = start_faulty_server({"stall-after:0"});
    const fs::path dir = artefact_dir();
    const fs::path err = dir / "window-faults-stderr.txt";
    const pid_t gui = spawn({PELTER_GUI_PATH},
                            {"PATH=/usr/bin:/bin", "HOME=/tmp", "DISPLAY=" + x.display(), "QVS_USER=" + server.user(),
                             "QVS_PASSWORD=" + server.password()},
                            err);
    const std::optional<Placed> w = find_window(x, gui);
    ASSERT_TRUE(w.has_value()) << "no window titled quorl Pelter: " << read_file(err);

    HeadlessUi layout;
    PelterApp app;
    for (int i = 0; i < 3; ++i) layout.frame(app);  // tables size their columns in the first frames
    const ui::WidgetInfo skin = layout.widget("Skin name:");
    const ImVec2 port = layout.widget("Port:").centre();
    const ImVec2 list = layout.widget("List skins").centre();
    const ui::WidgetInfo log = layout.widget("Log:");

    // The server's port, then List skins, until the server has the stalled request.
    bool stalled = false;
    for (int attempt = 1; attempt <= 3 && !stalled; ++attempt) {
        type_into(x, *w, port, std::to_string(server.port()), attempt);
        x.run("xdotool" + w->move_to(list) + " click 1");
        for (int i = 0; i < 100 && !stalled; ++i) {
            std::this_thread::sleep_for(50ms);
            stalled = server.log_text().find("fault: no reply") != std::string::npos;
        }
    }
    ASSERT_TRUE(stalled) << "the server saw no request:\n" << server.log_text();

    // Typing into the skin name shows while the job waits for its reply.
    const fs::path before = dir / "window-stalled-before-typing.png";
    const fs::path after = dir / "window-stalled-after-typing.png";
    std::this_thread::sleep_for(300ms);
    x.run("import -window root '" + before.string() + "'");
    long changed = 0;
    for (int attempt = 1; attempt <= 3 && changed <= 100; ++attempt) {
        type_into(x, *w, skin.centre(), "stalled" + std::to_string(attempt), attempt);
        std::this_thread::sleep_for(300ms);
        x.run("import -window root '" + after.string() + "'");
        const std::string region = std::to_string(static_cast<int>(skin.max.x - skin.min.x)) + "x" +
                                   std::to_string(static_cast<int>(skin.max.y - skin.min.y)) + "+" +
                                   std::to_string(w->left + static_cast<int>(skin.min.x)) + "+" +
                                   std::to_string(w->top + static_cast<int>(skin.min.y));
        changed = differing_pixels(x, before, after, region);
    }
    EXPECT_GT(changed, 100) << "the skin name field did not change while the job waited";
    EXPECT_FALSE(wait_exit(gui, 1ms).has_value()) << "the window ended: " << read_file(err);

    // The server goes: the job fails, its error line appears under the first
    // log line, and the window runs on.
    server.stop();
    const fs::path failed = dir / "window-stalled-job-failed.png";
    const std::string log_lines = "400x50+" + std::to_string(w->left + static_cast<int>(log.min.x)) + "+" +
                                  std::to_string(w->top + static_cast<int>(log.max.y) + 4);
    // On a busy machine the failed job's line may take a while to be drawn.
    long new_line = 0;
    for (int look = 0; look < 20 && new_line <= 100; ++look) {
        std::this_thread::sleep_for(500ms);
        x.run("import -window root '" + failed.string() + "'");
        new_line = differing_pixels(x, after, failed, log_lines);
    }
    EXPECT_FALSE(wait_exit(gui, 1ms).has_value()) << "the window ended after the fault: " << read_file(err);
    EXPECT_GT(new_line, 100) << "no new line in the log";

    const std::optional<int> status = close_window(gui);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << read_file(err);
    const std::string errors = read_file(err);
    EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("runtime error:"), std::string::npos) << errors;
}

}  // namespace
}  // namespace pelter::test
