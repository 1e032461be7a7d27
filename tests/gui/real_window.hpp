// The real pelter-gui on a test's own Xvfb display: started with a given
// environment, found by its title, driven with xdotool at the positions that
// the same fonts and sizes give in headless frames, and seen in screenshots.
#pragma once

#include "headless_ui.hpp"
#include "window_driver.hpp"
#include "x_display.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace pelter::test {

// Where a window test leaves its screenshots and the window's error output.
inline std::filesystem::path artefact_dir() {
    const std::filesystem::path dir(PELTER_ARTEFACT_DIR);
    std::filesystem::create_directories(dir);
    return dir;
}

class RealWindow {
public:
    // Starts the program on x's display with env (DISPLAY and HOME added),
    // through the command `through` (that execs it, keeping the process)
    // when given; window() is empty when no window showed up.
    RealWindow(const Xvfb& x, std::vector<std::string> env, const std::filesystem::path& err,
               std::vector<std::string> through = {})
        : x_(x), err_(err) {
        env.push_back("DISPLAY=" + x.display());
        env.push_back("HOME=/tmp");
        through.push_back(PELTER_GUI_PATH);
        pid_ = spawn(through, env, err);
        window_ = find_window(x, pid_).value_or("");
        if (window_.empty()) return;
        const ScreenPlace place = window_place(x, window_).value_or(ScreenPlace{});
        left_ = place.left;
        top_ = place.top;
        PelterApp app;
        for (int i = 0; i < 3; ++i) layout_.frame(app);  // tables size their columns in the first frames
    }
    ~RealWindow() {
        if (pid_ > 0) close_window(pid_);
    }
    RealWindow(const RealWindow&) = delete;
    RealWindow& operator=(const RealWindow&) = delete;

    const std::string& window() const { return window_; }
    pid_t pid() const { return pid_; }
    std::string errors() const { return read_file(err_); }

    // Asks the window to close; its exit status, none when it had to be killed.
    std::optional<int> close() {
        const std::optional<int> status = close_window(pid_);
        pid_ = -1;
        return status;
    }

    // Waits up to `limit` for the program to end by itself; its exit status,
    // none while it still runs.
    std::optional<int> wait_closed(std::chrono::milliseconds limit) {
        const std::optional<int> status = wait_exit(pid_, limit);
        if (status) pid_ = -1;
        return status;
    }

    // Where a widget of the fresh window is drawn, in window coordinates.
    const ui::WidgetInfo& widget(std::string_view label) const { return layout_.widget(label); }

    void move_to(ImVec2 p) const { x_.run("xdotool" + pointer_to(window_, p)); }
    // The pointer comes first and the press a moment later: a window busy
    // with its first frames (slowly, under a sanitizer) may otherwise take
    // the move, the press and the release in one frame, and no click.
    void click(std::string_view label) const {
        x_.run("xdotool windowfocus --sync " + window_);
        move_to(widget(label).centre());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        x_.run("xdotool click 1");
    }

    // An ImageMagick crop of a rectangle in window coordinates, on the screen.
    std::string region(ImVec2 min, ImVec2 max) const {
        const auto whole = [](float v) { return std::to_string(static_cast<int>(v)); };
        return whole(max.x - min.x) + "x" + whole(max.y - min.y) + "+" + whole(left_ + min.x) + "+" +
               whole(top_ + min.y);
    }
    std::string region(std::string_view label) const { return region(widget(label).min, widget(label).max); }

    void screenshot(const std::filesystem::path& file) const { x_.run("import -window root '" + file.string() + "'"); }

    // Takes screenshots into file until the region differs from reference
    // (or, with differ false, equals it) or the time is up.
    bool wait_for_region(const std::filesystem::path& reference, const std::filesystem::path& file,
                         const std::string& crop, bool differ = true,
                         std::chrono::seconds limit = std::chrono::seconds(10)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        do {
            screenshot(file);
            const long changed = differing_pixels(x_, reference, file, crop);
            if (changed >= 0 && (changed > 0) == differ) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

private:
    const Xvfb& x_;
    std::filesystem::path err_;
    pid_t pid_ = -1;
    std::string window_;
    int left_ = 0;
    int top_ = 0;
    HeadlessUi layout_;
};

}  // namespace pelter::test
