// Driving the real pelter-gui window on a test's Xvfb display with xdotool:
// finding the window, pointing and clicking at window coordinates, and the
// steps that make it list the skins of a development server.
#pragma once

#include "support/devserver.hpp"
#include "obfuscate.hpp"
#include "stored_words.hpp"
#include "x_display.hpp"

#include <imgui.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace pelter::test {

// Starts the window program on x's display, logged in as the server's
// account, its standard error into `err`.
inline pid_t spawn_window(const Xvfb& x, const DevServer& server, const std::filesystem::path& err) {
    return spawn({PELTER_GUI_PATH},
                 {"PATH=/usr/bin:/bin", "HOME=/tmp", "DISPLAY=" + x.display(), "QVS_USER=" + server.user(),
                  "QVS_PASSWORD=" + server.password()},
                 err);
}

// The id of the window titled quorl Pelter, once it shows (up to 10 s);
// none when the program ends or the time is up.
inline std::optional<std::string> find_window(const Xvfb& x, pid_t gui) {
    using namespace std::chrono_literals;
    for (int i = 0; i < 200; ++i) {
        std::this_thread::sleep_for(50ms);
        const std::string found = x.run("xdotool search --name '^quorl Pelter$'");
        if (!found.empty()) return found.substr(0, found.find('\n'));
        if (wait_exit(gui, 1ms)) return std::nullopt;
    }
    return std::nullopt;
}

// Where the window's inside is on the screen: its left and top, or none.
struct ScreenPlace {
    int left = 0;
    int top = 0;
};
inline std::optional<ScreenPlace> window_place(const Xvfb& x, const std::string& window) {
    const std::string geometry = x.run("xdotool getwindowgeometry " + window);
    const std::size_t at = geometry.find("Position: ");
    ScreenPlace place;
    if (at == std::string::npos || std::sscanf(geometry.c_str() + at, "Position: %d,%d", &place.left, &place.top) != 2)
        return std::nullopt;
    return place;
}

// xdotool words that move the pointer to p inside the window.
inline std::string pointer_to(const std::string& window, ImVec2 p) {
    return " mousemove --window " + window + " " + std::to_string(static_cast<int>(p.x)) + " " +
           std::to_string(static_cast<int>(p.y));
}

inline void click_at(const Xvfb& x, const std::string& window, ImVec2 p) {
    x.run("xdotool" + pointer_to(window, p) + " click 1");
}

// Replaces a field's text by typing: a click into it, ctrl+a, the text. The
// keys are held for a while, longer on each later `attempt` (from 1), for a
// busy machine.
inline void replace_field_text(const Xvfb& x, const std::string& window, ImVec2 field, const std::string& text,
                               int attempt) {
    using namespace std::chrono_literals;
    const auto pause = [attempt] { std::this_thread::sleep_for(attempt * 150ms); };
    x.run("xdotool windowfocus --sync " + window);
    click_at(x, window, field);
    pause();
    for (const char* step : {"keydown ctrl", "keydown a", "keyup a", "keyup ctrl"}) {
        x.run(std::string("xdotool ") + step);
        pause();
    }
    x.run("xdotool type --delay " + std::to_string(attempt * 40) + " '" + text + "'");
    pause();
}

// Types the server's port over the field's text, then clicks List skins;
// true once the server has seen the list request. A busy machine gets a
// second and a third try with longer pauses.
inline bool list_skins(const Xvfb& x, const std::string& window, const DevServer& server, ImVec2 port_field,
                       ImVec2 list_button) {
    using namespace std::chrono_literals;
    const std::string listed = reveal(CMD_LIST_SKINS);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        replace_field_text(x, window, port_field, std::to_string(server.port()), attempt);
        click_at(x, window, list_button);
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(50ms);
            if (server.log_text().find(listed) != std::string::npos) return true;
        }
    }
    return false;
}

}  // namespace pelter::test
