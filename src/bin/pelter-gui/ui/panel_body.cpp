// The body (header, form, sections, log pane) and the footer.
#include "clipboard.hpp"
#include "panels.hpp"
#include "widgets.hpp"

#include <imgui_internal.h>

#include <algorithm>

namespace pelter::ui {
namespace {

constexpr float LOGO_SIZE = 48.0f;
constexpr float LOG_MIN_HEIGHT = 64.0f;
constexpr ImU32 PRODUCT_COLOUR = IM_COL32(245, 158, 11, 255);
constexpr ImU32 MAKER_COLOUR = IM_COL32(160, 160, 160, 255);

// Takes up the same square with or without an image, so the title that draw_header puts beside it
// stays in place.
void draw_logo(const Ui& ui) {
    if (ui.logo != nullptr) {
        ImGui::Image(ui.logo, ImVec2(LOGO_SIZE, LOGO_SIZE));
        return;
    }
    // Without a decodable logo: a plain frame in its place.
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    // Dummy moves the cursor on, which is why the corner for the frame was read before it.
    ImGui::Dummy(ImVec2(LOGO_SIZE, LOGO_SIZE));
    ImGui::GetWindowDrawList()->AddRect(pos, ImVec2(pos.x + LOGO_SIZE, pos.y + LOGO_SIZE),
                                        ImGui::GetColorU32(ImGuiCol_Border), 6.0f);
}

void draw_header(const Ui& ui) {
    draw_logo(ui);
    ImGui::SameLine();
    ImGui::BeginGroup();
    space(4.0f);
    // The heading font is optional; push and pop test the same pointer, so ImGui's font stack
    // stays balanced.
    if (ui.fonts.heading != nullptr) ImGui::PushFont(ui.fonts.heading);
    label(WINDOW_TITLE);
    if (ui.fonts.heading != nullptr) ImGui::PopFont();
    label(SUBTITLE);
    ImGui::EndGroup();
}

void draw_log(const PelterApp& app, Ui& ui) {
    // Fills what is left of the window, but with only 20 pixels left the pane is still 64 high and
    // runs past the bottom.
    const float height = std::max(LOG_MIN_HEIGHT, ImGui::GetContentRegionAvail().y);
    ImGui::BeginChild("##log_pane", ImVec2(0.0f, height), true);
    // Sticks to the end: when the last frame showed the end, show it again.
    const bool at_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1.0f;
    if (ui.fonts.mono != nullptr) ImGui::PushFont(ui.fonts.mono);
    const std::vector<std::string>& log = app.log;
    // Line heights are measured in the current font, so the mono font has to be pushed before this
    // call and popped after it.
    draw_wrapped_lines(ui.log_lines, log.size(), [&log](std::size_t i) -> std::string_view { return log[i]; },
                       ImGui::GetStyle().ItemSpacing.y);
    if (ui.fonts.mono != nullptr) ImGui::PopFont();
    // The cursor now stands below the last line, and a ratio of 1 brings that point to the pane's
    // bottom edge. An operator who has scrolled up is left where they are.
    if (at_end) ImGui::SetScrollHereY(1.0f);
    ImGui::EndChild();
}

void centred_line(std::string_view text, ImU32 colour) {
    const float width = text_width(text);
    const float avail = ImGui::GetContentRegionAvail().x;
    // With 300 pixels available, a 100 pixel text moves right by 100; a text wider than the space
    // starts at the left edge instead of moving to a negative offset.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail - width) / 2));
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    label(text);
    ImGui::PopStyleColor();
}

}  // namespace

void draw_body(PelterApp& app, Ui& ui) {
    draw_header(ui);
    ImGui::Separator();
    draw_form(app, ui);
    space(8.0f);
    ImGui::Separator();
    if (section(BROWSE_SECTION, true)) draw_browse(app, ui);
    space(6.0f);
    if (section(DEFAULTS_SECTION, false)) draw_defaults(app, ui);
    space(10.0f);
    label("Log:");
    ImGui::SameLine();
    if (small_button(COPY_LOG, !app.log.empty())) copy_lines(app.log);
    // Comes last because the pane takes the height that the parts above have left over.
    draw_log(app, ui);
}

void draw_footer(Ui& ui) {
    space(4.0f);
    if (ui.fonts.small != nullptr) ImGui::PushFont(ui.fonts.small);
    centred_line(PRODUCT_LINE, PRODUCT_COLOUR);
    centred_line(MAKER_LINE, MAKER_COLOUR);
    if (ui.fonts.small != nullptr) ImGui::PopFont();
    space(4.0f);
}

// Works out the height without drawing, so a change to the lines or gaps in draw_footer has to be
// repeated here. With a 12 pixel line and a spacing of 4 the sum is 4 + 4 + 12 + 4 + 12 + 4 + 4 =
// 44.
float footer_height(const Ui& ui) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImFont* font = ui.fonts.small != nullptr ? ui.fonts.small : ImGui::GetFont();
    const float line = font->FontSize * ImGui::GetIO().FontGlobalScale;
    return 2.0f * 2.0f + 4.0f + line + style.ItemSpacing.y + line + 4.0f + style.ItemSpacing.y;
}

// Shrinks to its content and stops at max_height: content of 120 under a limit of 300 gives 120,
// content of 500 gives 300. end_scroll_area has to follow even when this returns false, as ImGui
// requires for child windows.
bool begin_scroll_area(const char* id, float content_height, float max_height) {
    // A zero height would mean "fill the rest" to ImGui.
    const float height = std::max(1.0f, std::min(max_height, content_height));
    return ImGui::BeginChild(id, ImVec2(0.0f, height), false);
}

void end_scroll_area() { ImGui::EndChild(); }

}  // namespace pelter::ui
