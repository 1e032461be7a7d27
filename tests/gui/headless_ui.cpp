/*
 * Runs the interface inside a Dear ImGui context with no window, so that tests can read what was
 * drawn and act on it. The constructor prepares the context, style, fonts and recorder, and from
 * then on frame is the one place that draws. The input helpers write pointer state into ImGui's IO
 * and call frame to have it noticed. Lookups search what the last frame recorded, so a frame must
 * come before them, and the next one invalidates the pointers and references they return.
 */
#include "headless_ui.hpp"

#include "apps/pelter-gui/ui/font_refresh.hpp"
#include "apps/pelter-gui/ui/fonts.hpp"
#include "apps/pelter-gui/ui/theme.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace pelter::test {

HeadlessUi::HeadlessUi(ImVec2 display_size) {
    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Null file names keep ImGui from saving window state to disk, so one run cannot shape the
    // layout of the next.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = display_size;
    io.DeltaTime = 1.0f / 60.0f;
    ui::apply_theme(ImGui::GetStyle());
    ui_.fonts = ui::load_fonts(io, 1.0f);
    make_font_texture();
    ui_.logo = reinterpret_cast<ImTextureID>(2);
    ui_.pick_folder = [](std::stop_token) { return ui::FolderDialog::Answer(ui::FolderPick()); };
    ui::set_widget_recorder(&recorder_);
}

HeadlessUi::~HeadlessUi() {
    // The recorder is a member of this object, so its pointer is withdrawn before the member goes
    // away.
    ui::set_widget_recorder(nullptr);
    ImGui::DestroyContext(context_);
}

ui::FrameRequests HeadlessUi::frame(PelterApp& app) {
    recorder_.widgets.clear();
    recorder_.hover_texts.clear();
    ImGui::NewFrame();
    const ui::FrameRequests requests = ui::frame_update(app, ui_);
    ImGui::Render();
    ImGuiIO& io = ImGui::GetIO();
    io.MouseWheel = 0.0f;
    // As the window does: glyphs found for this frame's texts are in the next.
    if (ui::fallback_glyphs_found(ui_)) {
        ui::reload_fonts(ui_, 1.0f);
        make_font_texture();
        ++font_reloads_;
    }
    return requests;
}

int HeadlessUi::frames_as_asked(PelterApp& app, int most) {
    int drawn = 0;
    while (drawn < most) {
        ++drawn;
        if (!frame(app).now) break;
    }
    return drawn;
}

// The pixels are made as a renderer would fetch them; no texture holds them.
void HeadlessUi::make_font_texture() {
    ImGuiIO& io = ImGui::GetIO();
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(1));
}

// When several widgets share a label, the one recorded first wins.
const ui::WidgetInfo* HeadlessUi::find(std::string_view label) const {
    for (const ui::WidgetInfo& w : recorder_.widgets) {
        if (w.label == label) return &w;
    }
    return nullptr;
}

const ui::WidgetInfo& HeadlessUi::widget(std::string_view label) const {
    const ui::WidgetInfo* w = find(label);
    if (w == nullptr) {
        ADD_FAILURE() << "no widget labelled \"" << label << "\" in the last frame";
        static const ui::WidgetInfo none;
        return none;
    }
    return *w;
}

void HeadlessUi::hover(PelterApp& app, std::string_view label) {
    frame(app);  // positions settle (tables size their columns) in a frame
    ImGui::GetIO().MousePos = widget(label).centre();
    frame(app);
    frame(app);
}

ui::FrameRequests HeadlessUi::click(PelterApp& app, std::string_view label) {
    ImGuiIO& io = ImGui::GetIO();
    frame(app);  // positions settle (tables size their columns) in a frame
    io.MousePos = widget(label).centre();
    frame(app);
    io.MouseDown[0] = true;
    frame(app);
    io.MouseDown[0] = false;
    return frame(app);
}

void HeadlessUi::scroll(PelterApp& app, ImVec2 at, float wheel) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = at;
    // ImGui must see the pointer over the area before the wheel turns, or the turn could go to
    // another window.
    frame(app);
    io.MouseWheel = wheel;
    frame(app);
}

void HeadlessUi::wait_a_little() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

}  // namespace pelter::test
