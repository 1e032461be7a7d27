/*
 * Draws the viewed file under its name and buttons, as a picture when it is an image that could be
 * read and as wrapped monospace text otherwise. The text path keeps its split lines and their
 * wrapping in ui.file_view and rebuilds them only when the text changes. The picture path keeps
 * its texture in ui.image, which is cleared as soon as another kind of file is shown.
 */
#include "apps/pelter-gui/ui/file_view.hpp"

#include "apps/pelter-gui/ui/clipboard.hpp"
#include "apps/pelter-gui/ui/outcome_colours.hpp"
#include "apps/pelter-gui/ui/panels.hpp"
#include "apps/pelter-gui/ui/widgets.hpp"

#include <algorithm>
#include <string>

namespace pelter::ui {
namespace {

constexpr float VIEW_MAX_HEIGHT = 200.0f;
constexpr int VIEW_MIN_ROWS = 4;

// The lines are views into view.text, so the text is copied first and the copy is split. Changing
// view.text without splitting it again would leave them dangling.
void refresh_text_view(FileView& view, const std::string& text) {
    // valid tells a view that was never built from one built for an empty text.
    if (view.valid && view.text == text) return;
    view.text = text;
    view.lines.clear();
    std::string_view rest = view.text;
    for (;;) {
        const std::size_t end = rest.find('\n');
        // "a\nb\n" gives "a", "b" and an empty last line; an empty text gives one empty line.
        // Without a newline, substr takes all the rest.
        view.lines.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    // The stored wrapping belongs to the old lines and has to be measured anew.
    view.wrapped.reset();
    view.valid = true;
}

// The text (or hex view) in a monospace box of at least four rows that
// scrolls past 200 points; it cannot be edited or selected.
void draw_text_box(const std::string& text, Ui& ui) {
    const ImGuiStyle& style = ImGui::GetStyle();
    FileView& view = ui.file_view;
    refresh_text_view(view, text);
    // The font is set before measuring, because both the line height and the wrapping depend on
    // it.
    if (ui.fonts.mono != nullptr) ImGui::PushFont(ui.fonts.mono);
    const ImVec2 pad = style.FramePadding;
    // The scroll bar's width is always kept free, so that the wrap width does
    // not depend on whether the text needs scrolling.
    const float box_width = ImGui::GetContentRegionAvail().x - style.ScrollbarSize;
    // At least 1, so that a very narrow window cannot give a zero or negative wrap width.
    const float wrap_width = std::max(1.0f, box_width - pad.x * 2);
    const auto line_at = [&view](std::size_t i) { return view.lines[i]; };
    const float text_height = measure_wrapped_lines(view.wrapped, view.lines.size(), line_at, 0.0f, wrap_width);
    // With a line height of 16 and a padding of 3, a text measured at 16 gets max(16, 64) + 6 =
    // 70.
    const float box_height = std::max(text_height, VIEW_MIN_ROWS * ImGui::GetTextLineHeight()) + pad.y * 2;
    if (begin_scroll_area("##view_area", box_height, VIEW_MAX_HEIGHT)) {
        const ImVec2 top = ImGui::GetCursorScreenPos();
        ImGui::GetWindowDrawList()->AddRectFilled(top, ImVec2(top.x + box_width, top.y + box_height),
                                                  ImGui::GetColorU32(ImGuiCol_FrameBg), style.FrameRounding);
        ImGui::SetCursorScreenPos(ImVec2(top.x + pad.x, top.y + pad.y));
        draw_wrapped_lines(view.wrapped, view.lines.size(), line_at, 0.0f, wrap_width);
        // Back to the top, so that the Dummy claims the whole box for scrolling, wherever the last
        // line ended.
        ImGui::SetCursorScreenPos(top);
        ImGui::Dummy(ImVec2(box_width, box_height));
    }
    end_scroll_area();
    if (ui.fonts.mono != nullptr) ImGui::PopFont();
}

// The picture's size in pixels, then the picture as large as the view allows.
void draw_picture(const ImageTexture& picture) {
    const std::string size = std::to_string(picture.width()) + " \u00d7 " + std::to_string(picture.height());
    // Recorded before the label is drawn, while the cursor still stands at its top left corner.
    record_widget(PICTURE_SIZE,
                  ImVec2(ImGui::GetCursorScreenPos().x + text_width(size),
                         ImGui::GetCursorScreenPos().y + ImGui::GetTextLineHeight()),
                  size);
    label(size);
    const float width = ImGui::GetContentRegionAvail().x;
    const ImVec2 shown = fitted_size(ImVec2(static_cast<float>(picture.width()), static_cast<float>(picture.height())),
                                     ImVec2(width, PICTURE_MAX_HEIGHT));
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const ImVec2 end(top.x + shown.x, top.y + shown.y);
    record_widget(PICTURE, end, size);
    if (picture.texture() != nullptr) {
        ImGui::GetWindowDrawList()->AddImage(picture.texture(), top, end);
    } else {
        // No texture (frames without a GPU): the picture's place, outlined.
        ImGui::GetWindowDrawList()->AddRect(top, end, ImGui::GetColorU32(ImGuiCol_Border));
    }
    ImGui::Dummy(ImVec2(width, shown.y));
}

}  // namespace

ImVec2 fitted_size(ImVec2 picture, ImVec2 room) {
    if (picture.x <= 0 || picture.y <= 0 || room.x <= 0 || room.y <= 0) return ImVec2(0, 0);
    // The tighter side decides: 400 x 100 in 300 x 200 gives min(0.75, 2) = 0.75, so 300 x 75.
    // Small pictures are enlarged: 10 x 10 becomes 200 x 200.
    const float scale = std::min(room.x / picture.x, room.y / picture.y);
    return ImVec2(picture.x * scale, picture.y * scale);
}

bool draw_file_view(const ViewedFile& viewed, Ui& ui) {
    space(4.0f);
    label("Content of '" + viewed.name + "':");
    ImGui::SameLine();
    const bool is_picture = viewed.kind == FileKind::Image;
    if (!is_picture && small_button(COPY_FILE_VIEW, true)) copy_text(viewed.text);
    if (!is_picture) ImGui::SameLine();
    // Disabled while a dialog is open, as only one can run at a time.
    const bool save = small_button(SAVE_AS, !ui.browse.dialog.is_open());
    ImGui::PushID("view_scope");
    if (is_picture) {
        ui.image.show(viewed.read, viewed.bytes);
    } else {
        ui.image.clear();
    }
    // A picture with an error falls through to the text box, below its error line.
    if (is_picture && !ui.image.error()) {
        draw_picture(ui.image);
    } else {
        if (is_picture) coloured_line(*ui.image.error(), ERROR_COLOUR);
        draw_text_box(viewed.text, ui);
    }
    ImGui::PopID();
    return save;
}

}  // namespace pelter::ui
