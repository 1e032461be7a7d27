// Real ImGui frames without a window or a GPU: a context with a built font
// atlas and a display size, the app's frame between NewFrame and Render,
// input through ImGui's IO.
#pragma once

#include "apps/pelter-gui/state/app_state.hpp"
#include "apps/pelter-gui/ui/frame_update.hpp"
#include "apps/pelter-gui/ui/widgets.hpp"

#include <imgui.h>

#include <chrono>
#include <string_view>

namespace pelter::test {

class HeadlessUi {
public:
    explicit HeadlessUi(ImVec2 display_size = ImVec2(600.0f, 820.0f));
    ~HeadlessUi();
    HeadlessUi(const HeadlessUi&) = delete;
    HeadlessUi& operator=(const HeadlessUi&) = delete;

    // One frame; the recorder then holds what it drew. Glyphs its texts
    // lacked and the system's fonts have are loaded for the next frame.
    ui::FrameRequests frame(PelterApp& app);

    // One frame, then more for as long as each asks for the next at once, as
    // the window's schedule draws them (at most `most` in all); returns how
    // many were drawn.
    int frames_as_asked(PelterApp& app, int most = 32);

    // The widget of the last frame with this label; fails the test when absent.
    const ui::WidgetInfo& widget(std::string_view label) const;
    const ui::WidgetInfo* find(std::string_view label) const;
    bool has(std::string_view label) const { return find(label) != nullptr; }

    // After a frame that settles the layout, moves the pointer onto the widget, presses and releases the left
    // button, one frame each. Returns the requests of the release frame, in
    // which a click takes effect.
    ui::FrameRequests click(PelterApp& app, std::string_view label);
    void hover(PelterApp& app, std::string_view label);
    void scroll(PelterApp& app, ImVec2 at, float wheel);

    // Draws frames until done(app) or the time is up; true when done.
    template <class Done>
    bool frames_until(PelterApp& app, Done done, std::chrono::seconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            frame(app);
            if (done(app)) return true;
            wait_a_little();
        }
        return false;
    }

    ui::Ui& ui() { return ui_; }
    int font_reloads() const { return font_reloads_; }
    const ui::WidgetRecorder& recorder() const { return recorder_; }

private:
    static void wait_a_little();
    void make_font_texture();

    ImGuiContext* context_ = nullptr;
    ui::Ui ui_;
    ui::WidgetRecorder recorder_;
    int font_reloads_ = 0;
};

}  // namespace pelter::test
