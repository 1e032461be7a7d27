// The real pelter-gui program under Xvfb draws a Japanese skin name from the
// development server with glyphs of the system's fonts, not as "?" marks.
#include "devserver.hpp"
#include "headless_ui.hpp"
#include "obfuscate.hpp"
#include "stored_words.hpp"
#include "x_display.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace pelter::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// As many question marks as the Japanese name has characters: what the
// window drew for the name while its fonts had no glyphs for it.
const std::string QUESTION_MARKS = "?????";
const std::string JAPANESE = "\u548c\u98a8\u30b9\u30ad\u30f3";  // 和風スキン

std::string crop_of(const ui::WidgetInfo& w, int left, int top) {
    return std::to_string(static_cast<int>(w.max.x - w.min.x)) + "x" + std::to_string(static_cast<int>(w.max.y - w.min.y)) +
           "+" + std::to_string(left + static_cast<int>(w.min.x)) + "+" + std::to_string(top + static_cast<int>(w.min.y));
}

// The pixels of a region bright enough to be the light text on the dark
// background.
long text_pixels(const Xvfb& x, const fs::path& image, const std::string& crop) {
    const std::string out = x.run("convert '" + image.string() + "' -crop " + crop +
                                  " -colorspace gray -threshold 50% -format '%[fx:round(mean*w*h)]' info:");
    try {
        return std::stol(out);
    } catch (...) {
        return -1;
    }
}

TEST(WindowFonts, AJapaneseSkinNameIsDrawnWithRealGlyphs) {
    Xvfb x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    DevServerOptions options;
    options.import_skins = {{QUESTION_MARKS, sample_skin_dir()}, {JAPANESE, sample_skin_dir()}};
    DevServer server = DevServer::start(options);

    const fs::path dir = fs::path(PELTER_ARTEFACT_DIR);
    fs::create_directories(dir);
    const fs::path err = dir / "window-fonts-stderr.txt";
    const pid_t gui = spawn({PELTER_GUI_PATH},
                            {"PATH=/usr/bin:/bin", "HOME=/tmp", "DISPLAY=" + x.display(), "QVS_USER=" + server.user(),
                             "QVS_PASSWORD=" + server.password()},
                            err);
    std::string window;
    for (int i = 0; i < 200 && window.empty(); ++i) {
        std::this_thread::sleep_for(50ms);
        window = x.run("xdotool search --name '^quorl Pelter$'");
        if (const auto ended = wait_exit(gui, 1ms)) FAIL() << "exited with " << *ended << ": " << read_file(err);
    }
    ASSERT_FALSE(window.empty()) << "no window titled quorl Pelter";
    window = window.substr(0, window.find('\n'));
    const std::string geometry = x.run("xdotool getwindowgeometry " + window);
    int left = 0;
    int top = 0;
    const std::size_t at_position = geometry.find("Position: ");
    ASSERT_NE(at_position, std::string::npos) << geometry;
    ASSERT_EQ(std::sscanf(geometry.c_str() + at_position, "Position: %d,%d", &left, &top), 2) << geometry;

    // Where the widgets are, laid out by the same fonts; the server lists
    // its skins sorted by their bytes.
    HeadlessUi layout;
    PelterApp app;
    for (int i = 0; i < 3; ++i) layout.frame(app);
    const ImVec2 port = layout.widget("Port:").centre();
    const ImVec2 list = layout.widget("List skins").centre();
    app.skins = {QUESTION_MARKS, JAPANESE};
    for (int i = 0; i < 3; ++i) layout.frame(app);
    const std::string marks_crop = crop_of(layout.widget(QUESTION_MARKS), left, top);
    const std::string name_crop = crop_of(layout.widget(JAPANESE), left, top);

    const auto at = [&](ImVec2 p) {
        return " mousemove --window " + window + " " + std::to_string(static_cast<int>(p.x)) + " " +
               std::to_string(static_cast<int>(p.y));
    };
    // Types the server's port over the field's text, then clicks List skins;
    // ImGui sees key states once per frame, so a busy machine gets a second
    // and a third try with longer pauses.
    const std::string listed = reveal(CMD_LIST_SKINS);
    bool requested = false;
    for (int attempt = 1; attempt <= 3 && !requested; ++attempt) {
        const auto pause = [attempt] { std::this_thread::sleep_for(attempt * 150ms); };
        x.run("xdotool windowfocus --sync " + window);
        x.run("xdotool" + at(port) + " click 1");
        pause();
        for (const char* step : {"keydown ctrl", "keydown a", "keyup a", "keyup ctrl"}) {
            x.run(std::string("xdotool ") + step);
            pause();
        }
        x.run("xdotool type --delay " + std::to_string(attempt * 40) + " " + std::to_string(server.port()));
        pause();
        x.run("xdotool" + at(list) + " click 1");
        for (int i = 0; i < 100 && !requested; ++i) {
            std::this_thread::sleep_for(50ms);
            requested = server.log_text().find(listed) != std::string::npos;
        }
    }
    ASSERT_TRUE(requested) << "the server saw no list request:\n" << server.log_text();

    // Drawn as "?" marks, the name would light as many pixels as the marks
    // do; its strokes light far more (near three times). Until the list and
    // the glyphs are in.
    const fs::path shot = dir / "window-japanese-skin.png";
    long marks = -1;
    long name = -1;
    for (int i = 0; i < 40 && !(marks > 0 && 2 * name > 3 * marks); ++i) {
        std::this_thread::sleep_for(250ms);
        x.run("import -window root '" + shot.string() + "'");
        marks = text_pixels(x, shot, marks_crop);
        name = text_pixels(x, shot, name_crop);
    }
    EXPECT_GT(marks, 0) << "no question marks at " << marks_crop << " in " << shot;
    EXPECT_GT(2 * name, 3 * marks) << "the Japanese name at " << name_crop << " lights hardly more than \"" << QUESTION_MARKS
                               << "\" in " << shot;

    const std::optional<int> status = close_window(gui);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << read_file(err);
}

}  // namespace
}  // namespace pelter::test
