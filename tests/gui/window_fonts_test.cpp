// The real pelter-gui program under Xvfb draws a Japanese skin name from the
// development server with glyphs of the system's fonts, not as the fonts'
// fallback character.
#include "support/devserver.hpp"
#include "headless_ui.hpp"
#include "window_driver.hpp"
#include "x_display.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

// Five glyphs of a 14-point font light, and differ in, hundreds of pixels.
constexpr long MIN_DIFFERING = 100;

// As many replacement characters as the Japanese name has characters: the
// fonts' fallback, which the window drew for the name while its fonts had no
// glyphs for it.
const std::string FALLBACKS = "\ufffd\ufffd\ufffd\ufffd\ufffd";
const std::string JAPANESE = "\u548c\u98a8\u30b9\u30ad\u30f3";  // 和風スキン

// A region of size at the widget's top left corner, in screen pixels.
std::string crop_at(const ui::WidgetInfo& w, ImVec2 size, int left, int top) {
    return std::to_string(static_cast<int>(size.x)) + "x" + std::to_string(static_cast<int>(size.y)) + "+" +
           std::to_string(left + static_cast<int>(w.min.x)) + "+" + std::to_string(top + static_cast<int>(w.min.y));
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

// The count of pixels that differ between two regions of one image.
long differing_regions(const Xvfb& x, const fs::path& image, const std::string& a, const std::string& b) {
    const std::string out = x.run("compare -metric AE -fuzz 10% \\( '" + image.string() + "' -crop " + a +
                                      " +repage \\) \\( '" + image.string() + "' -crop " + b + " +repage \\) null:",
                                  true);
    try {
        return static_cast<long>(std::stod(out));
    } catch (...) {
        return -1;
    }
}

TEST(WindowFonts, AJapaneseSkinNameIsDrawnWithRealGlyphs) {
    Xvfb x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    DevServerOptions options;
    options.import_skins = {{FALLBACKS, sample_skin_dir()}, {JAPANESE, sample_skin_dir()}};
    DevServer server = DevServer::start(options);

    const fs::path dir = fs::path(PELTER_ARTEFACT_DIR);
    fs::create_directories(dir);
    const fs::path err = dir / "window-fonts-stderr.txt";
    const pid_t gui = spawn_window(x, server, err);
    const std::string window = find_window(x, gui).value_or("");
    ASSERT_FALSE(window.empty()) << "no window titled quorl Pelter: " << read_file(err);
    const std::optional<ScreenPlace> place = window_place(x, window);
    ASSERT_TRUE(place.has_value());
    const auto [left, top] = *place;

    // Where the widgets are, laid out by the same fonts; the server lists
    // its skins sorted by their bytes.
    HeadlessUi layout;
    PelterApp app;
    for (int i = 0; i < 3; ++i) layout.frame(app);
    const ImVec2 port = layout.widget("Port:").centre();
    const ImVec2 list = layout.widget("List skins").centre();
    app.skins = {JAPANESE, FALLBACKS};
    for (int i = 0; i < 3; ++i) layout.frame(app);
    const ui::WidgetInfo& name_item = layout.widget(JAPANESE);
    const ui::WidgetInfo& fallbacks_item = layout.widget(FALLBACKS);
    const ImVec2 size(std::min(name_item.max.x - name_item.min.x, fallbacks_item.max.x - fallbacks_item.min.x),
                      name_item.max.y - name_item.min.y);
    const std::string name_crop = crop_at(name_item, size, left, top);
    const std::string fallbacks_crop = crop_at(fallbacks_item, size, left, top);

    ASSERT_TRUE(list_skins(x, window, server, port, list)) << "the server saw no list request:\n" << server.log_text();

    // Drawn with the fallback character, the name's region would be the
    // other skin's region pixel for pixel, both texts starting at a whole
    // pixel. Until the list and the glyphs are in: the regions differ, and
    // the fallbacks are drawn.
    const fs::path shot = dir / "window-japanese-skin.png";
    long differing = -1;
    long drawn = -1;
    for (int i = 0; i < 40 && !(differing > MIN_DIFFERING && drawn > MIN_DIFFERING); ++i) {
        std::this_thread::sleep_for(250ms);
        x.run("import -window root '" + shot.string() + "'");
        differing = differing_regions(x, shot, name_crop, fallbacks_crop);
        drawn = text_pixels(x, shot, fallbacks_crop);
    }
    EXPECT_GT(drawn, MIN_DIFFERING) << "no skin name drawn at " << fallbacks_crop << " in " << shot;
    EXPECT_GT(differing, MIN_DIFFERING) << "the Japanese name at " << name_crop << " looks like the fallbacks at "
                                        << fallbacks_crop << " in " << shot;

    const std::optional<int> status = close_window(gui);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << read_file(err);
}

}  // namespace
}  // namespace pelter::test
