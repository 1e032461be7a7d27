// The browse section of the real window under Xvfb against a real development
// server: "Pull to folder..." through a stub folder dialog into a folder that
// holds an edited file, which is kept until the question is answered with
// "Overwrite them"; then a picture of the skin read and drawn, compared by
// the pixels on the screen.
#include "apps/pelter-gui/ui/browse_dialogs.hpp"
#include "apps/pelter-gui/ui/file_view.hpp"
#include "real_window.hpp"

#include "support/temp_dir.hpp"

#include <stb_image_write.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace pelter::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t LEFT[3] = {230, 40, 30};
constexpr std::uint8_t RIGHT[3] = {20, 200, 240};

// 64 x 32 pixels: the left half one colour, the right half another.
Bytes two_colour_png() {
    constexpr int width = 64;
    constexpr int height = 32;
    std::vector<std::uint8_t> pixels;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::uint8_t* c = x < width / 2 ? LEFT : RIGHT;
            pixels.insert(pixels.end(), {c[0], c[1], c[2], 255});
        }
    }
    Bytes png;
    stbi_write_png_to_func(
        [](void* out, void* data, int size) {
            auto* bytes = static_cast<Bytes*>(out);
            bytes->insert(bytes->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
        },
        &png, width, height, 4, pixels.data(), width * 4);
    return png;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

template <class Done>
bool wait_until(Done done, std::chrono::milliseconds limit = 15s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

class WindowBrowse : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
        fs::create_directories(dir / "bin");
        fs::create_directories(dir / "skin" / "css");
        const Bytes png = two_colour_png();
        std::ofstream(dir / "skin" / "a.png", std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
        std::ofstream(dir / "skin" / "css" / "site.css", std::ios::binary) << "body{color:red}";
        std::ofstream(dir / "skin" / "index.html", std::ios::binary) << "<p>hi</p>";
        DevServerOptions options;
        options.import_skins = {{"pics", dir / "skin"}};
        server.emplace(DevServer::start(options));
        // The folder the operator pulls into already holds an edit of theirs.
        fs::create_directories(pulled / "css");
        std::ofstream(pulled / "css" / "site.css", std::ios::binary) << "mine";
        // The folder dialog: a zenity that answers with that folder.
        const fs::path zenity = dir / "bin" / "zenity";
        std::ofstream(zenity) << "#!/bin/sh\nprintf '%s\\n' '" << pulled.string() << "'\n";
        fs::permissions(zenity, fs::perms::owner_all);
    }

    // The window as it is drawn with the skin's files listed, and `more` of the state.
    struct Layout {
        std::vector<ui::WidgetInfo> widgets;
        ui::WidgetInfo widget(std::string_view label) const {
            for (const ui::WidgetInfo& w : widgets) {
                if (w.label == label) return w;
            }
            ADD_FAILURE() << "no widget " << label;
            return {};
        }
    };
    // Where the wheel turns the sections above the log to their end, in both
    // the layout and the real window: their scroll stops there in both.
    inline static const ImVec2 WHEEL_AT{300.0f, 300.0f};
    static constexpr int WHEEL_NOTCHES = 30;

    template <class More>
    Layout layout(More more, bool scrolled_to_end = false) const {
        HeadlessUi shown;
        PelterApp app;
        app.skin_name = "pics";
        app.files_skin = "pics";
        app.files = {{"a.png", fs::file_size(dir / "skin" / "a.png")},
                     {"css/site.css", fs::file_size(dir / "skin" / "css" / "site.css")},
                     {"index.html", fs::file_size(dir / "skin" / "index.html")}};
        more(app);
        for (int i = 0; i < 3; ++i) shown.frame(app);
        if (scrolled_to_end) {
            shown.scroll(app, WHEEL_AT, -static_cast<float>(WHEEL_NOTCHES));
            for (int i = 0; i < 2; ++i) shown.frame(app);
        }
        return {shown.recorder().widgets};
    }

    // The colour of one pixel of a screenshot, in window coordinates.
    std::array<int, 3> pixel(const fs::path& shot, ImVec2 at, const ScreenPlace& place) const {
        const std::string out = x.run(
            "convert '" + shot.string() + "' -format '%[fx:int(255*p{" + std::to_string(place.left + int(at.x)) + "," +
            std::to_string(place.top + int(at.y)) + "}.r)] %[fx:int(255*p{" + std::to_string(place.left + int(at.x)) +
            "," + std::to_string(place.top + int(at.y)) + "}.g)] %[fx:int(255*p{" +
            std::to_string(place.left + int(at.x)) + "," + std::to_string(place.top + int(at.y)) + "}.b)]' info:");
        std::array<int, 3> rgb{-1, -1, -1};
        std::sscanf(out.c_str(), "%d %d %d", &rgb[0], &rgb[1], &rgb[2]);
        return rgb;
    }

    const TempDir scratch_;
    const fs::path dir = scratch_.path();
    const fs::path pulled = dir / "pulled";
    std::optional<DevServer> server;
    Xvfb x;
};

TEST_F(WindowBrowse, PullKeepsAnEditUntilOverwriteIsChosenAndAPictureIsDrawn) {
    RealWindow gui(
        x,
        {"PATH=" + (dir / "bin").string() + ":/usr/bin:/bin", "QVS_USER=" + server->user(),
         "QVS_PASSWORD=" + server->password(), "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string()},
        dir / "stderr.txt");
    ASSERT_FALSE(gui.window().empty()) << "no window titled quorl Pelter: " << gui.errors();
    const ScreenPlace place = window_place(x, gui.window()).value_or(ScreenPlace{});
    const Layout listed = layout([](PelterApp&) {});
    bool files_listed = false;
    for (int attempt = 1; attempt <= 3 && !files_listed; ++attempt) {
        replace_field_text(x, gui.window(), gui.widget("Skin name:").centre(), "pics", attempt);
        replace_field_text(x, gui.window(), gui.widget("Port:").centre(), std::to_string(server->port()), attempt);
        gui.screenshot(dir / "before.png");
        gui.click("List files");
        files_listed = gui.wait_for_region(dir / "before.png", dir / "listed.png",
                                           gui.region(listed.widget("index.html").min, listed.widget("index.html").max),
                                           true, 5s);
    }
    ASSERT_TRUE(files_listed) << server->log_text() << gui.errors();
    std::this_thread::sleep_for(300ms);
    gui.screenshot(dir / "listed.png");

    // The pull writes the new files and keeps the edited one.
    click_at(x, gui.window(), listed.widget(ui::PULL_TO_FOLDER).centre());
    ASSERT_TRUE(wait_until([&] { return fs::exists(pulled / "a.png") && fs::exists(pulled / "index.html"); }))
        << server->log_text() << gui.errors();
    EXPECT_EQ(read_text(pulled / "a.png"), read_text(dir / "skin" / "a.png"));
    EXPECT_EQ(read_text(pulled / "css" / "site.css"), "mine");

    // The question lists it; "Overwrite them" pulls it again, overwritten.
    const Layout asked = layout([&](PelterApp& app) {
        app.browse_pull.dir = pulled.string();
        app.browse_pull.kept = {"css/site.css"};
        app.browse_pull.kept_question = true;
    });
    const ui::WidgetInfo overwrite = asked.widget(ui::OVERWRITE_KEPT);
    ASSERT_TRUE(gui.wait_for_region(dir / "listed.png", dir / "asked.png", gui.region(overwrite.min, overwrite.max)))
        << "no question about the kept file";
    gui.screenshot(artefact_dir() / "window-browse-kept-question.png");
    EXPECT_EQ(read_text(pulled / "css" / "site.css"), "mine") << "overwritten before the answer";
    click_at(x, gui.window(), overwrite.centre());
    EXPECT_TRUE(wait_until([&] { return read_text(pulled / "css" / "site.css") == "body{color:red}"; }))
        << server->log_text() << gui.errors();

    // The picture, drawn where the layout puts it, in its two colours.
    // The view is below the list: the sections are scrolled to their end to see it.
    const std::string status = "pull into " + pulled.string() + ": success";
    const Layout after_pull = layout([&](PelterApp& app) { app.status = status; });
    const Layout viewing = layout(
        [&](PelterApp& app) {
            app.status = status;
            apply_job_event(app, JobEvent{JobEvent::FileContent{"a.png", two_colour_png()}});
        },
        true);
    const ui::WidgetInfo picture = viewing.widget(ui::PICTURE);
    ASSERT_GT(picture.max.x - picture.min.x, 100.0f);
    ASSERT_LT(picture.max.y, static_cast<float>(viewing.widget("Log:").min.y)) << "the picture is out of view";
    std::this_thread::sleep_for(300ms);
    const auto reads_of_picture = [&] { return server->log_count("a.png"); };
    const std::size_t pulled_reads = reads_of_picture();
    click_at(x, gui.window(), after_pull.widget("a.png").centre());
    ASSERT_TRUE(wait_until([&] { return reads_of_picture() > pulled_reads; })) << server->log_text();
    std::this_thread::sleep_for(500ms);
    gui.move_to(WHEEL_AT);
    x.run("xdotool click --repeat " + std::to_string(WHEEL_NOTCHES) + " --delay 10 5");
    gui.move_to(ImVec2(0.0f, 0.0f));
    ASSERT_TRUE(gui.wait_for_region(dir / "listed.png", dir / "picture.png", gui.region(picture.min, picture.max)))
        << "no picture drawn: " << gui.errors();
    std::this_thread::sleep_for(300ms);
    const fs::path shot = artefact_dir() / "window-browse-picture.png";
    gui.screenshot(shot);
    const float middle = (picture.min.y + picture.max.y) / 2;
    const float width = picture.max.x - picture.min.x;
    for (const float at : {0.1f, 0.25f, 0.4f}) {
        const auto rgb = pixel(shot, ImVec2(picture.min.x + width * at, middle), place);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(rgb[i], LEFT[i], 3) << "left half at " << at << " channel " << i;
    }
    for (const float at : {0.6f, 0.75f, 0.9f}) {
        const auto rgb = pixel(shot, ImVec2(picture.min.x + width * at, middle), place);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(rgb[i], RIGHT[i], 3) << "right half at " << at << " channel " << i;
    }
    const ImVec2 below(picture.min.x + width / 2, picture.max.y + 3.0f);
    EXPECT_NE(pixel(shot, below, place), (std::array<int, 3>{RIGHT[0], RIGHT[1], RIGHT[2]}))
        << "the picture is drawn past its fitted size";
    EXPECT_EQ(gui.close(), std::optional<int>(0)) << gui.errors();
}

}  // namespace
}  // namespace pelter::test
