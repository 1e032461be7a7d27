// The body (header, form, sections, log pane) and the footer.
#include "apps/pelter-gui/ui/clipboard.hpp"
#include "apps/pelter-gui/ui/panels.hpp"
#include "apps/pelter-gui/ui/widgets.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <optional>

namespace pelter::ui {
namespace {

constexpr float LOGO_SIZE = 48.0f;
// The log keeps at least this many lines in view; when the sections above
// leave less, the body scrolls instead.
constexpr int LOG_MIN_LINES = 8;
constexpr ImU32 PRODUCT_COLOUR = IM_COL32(245, 158, 11, 255);
constexpr ImU32 MAKER_COLOUR = IM_COL32(160, 160, 160, 255);

void draw_logo(const Ui& ui) {
    if (ui.logo != nullptr) {
        ImGui::Image(ui.logo, ImVec2(LOGO_SIZE, LOGO_SIZE));
        return;
    }
    // Without a decodable logo: a plain frame in its place.
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(LOGO_SIZE, LOGO_SIZE));
    ImGui::GetWindowDrawList()->AddRect(pos, ImVec2(pos.x + LOGO_SIZE, pos.y + LOGO_SIZE),
                                        ImGui::GetColorU32(ImGuiCol_Border), 6.0f);
}

void draw_header(const Ui& ui) {
    draw_logo(ui);
    ImGui::SameLine();
    ImGui::BeginGroup();
    space(4.0f);
    if (ui.fonts.heading != nullptr) ImGui::PushFont(ui.fonts.heading);
    label(WINDOW_TITLE);
    if (ui.fonts.heading != nullptr) ImGui::PopFont();
    label(SUBTITLE);
    ImGui::EndGroup();
}

// The log pane's least height: LOG_MIN_LINES lines of its font.
float log_least_height(const Ui& ui) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const float font = ui.fonts.mono != nullptr ? ui.fonts.mono->FontSize * ImGui::GetIO().FontGlobalScale
                                                : ImGui::GetTextLineHeight();
    return LOG_MIN_LINES * (font + style.ItemSpacing.y) + 2 * style.WindowPadding.y;
}

// Which line of the pane the pointer is on, when it is on one.
std::optional<std::size_t> line_under_pointer(const WrappedLines& lines, std::size_t count, ImVec2 start) {
    if (count == 0 || lines.tops.size() < count + 1) return std::nullopt;
    const float y = ImGui::GetMousePos().y - start.y;
    if (y < 0.0f || y >= lines.tops[count]) return std::nullopt;
    const auto after = std::upper_bound(lines.tops.begin() + 1, lines.tops.begin() + 1 + count, y);
    return static_cast<std::size_t>(after - (lines.tops.begin() + 1));
}

// The selected lines' backgrounds, over the lines in view: the text stays
// readable through the selection colour.
void draw_selection(const LogPane& pane, const WrappedLines& lines, ImVec2 start) {
    if (!pane.anchor || lines.tops.size() < pane.shown.size() + 1) return;
    const ImRect clip = ImGui::GetCurrentWindow()->ClipRect;
    const float right = start.x + ImGui::GetContentRegionAvail().x;
    for (std::size_t i = std::min(*pane.anchor, *pane.end); i < pane.shown.size() && is_selected(pane, i); ++i) {
        const float top = start.y + lines.tops[i];
        const float bottom = start.y + lines.tops[i + 1];
        if (bottom < clip.Min.y) continue;
        if (top > clip.Max.y) break;
        ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(start.x, top), ImVec2(right, bottom),
                                                  ImGui::GetColorU32(ImGuiCol_TextSelectedBg));
    }
}

void draw_log(const PelterApp& app, Ui& ui) {
    const float height = std::max(log_least_height(ui), ImGui::GetContentRegionAvail().y);
    const bool shown = ImGui::BeginChild("##log_pane", ImVec2(0.0f, height), true);
    // Sticks to the end: when the last frame showed the end, show it again.
    if (shown && ui.log_shown) ui.log_follows_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1.0f;
    ui.log_shown = shown;
    const bool at_end = ui.log_follows_end;
    if (ui.fonts.mono != nullptr) ImGui::PushFont(ui.fonts.mono);
    LogPane& pane = ui.log_pane;
    stamp_log(pane, app.log, app.log_clears);
    const std::vector<std::string>& lines = pane.shown;
    const ImVec2 start = ImGui::GetCursorScreenPos();
    draw_wrapped_lines(
        ui.log_lines, lines.size(), [&lines](std::size_t i) -> std::string_view { return lines[i]; },
        ImGui::GetStyle().ItemSpacing.y);
    draw_selection(pane, ui.log_lines, start);
    // A click picks a line, Shift+click the lines from the one picked first.
    if (shown && ImGui::IsWindowHovered() && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
        if (auto line = line_under_pointer(ui.log_lines, lines.size(), start)) {
            click_log_line(pane, *line, ImGui::GetIO().KeyShift);
        }
    }
    if (ui.fonts.mono != nullptr) ImGui::PopFont();
    if (shown && at_end) ImGui::SetScrollHereY(1.0f);
    ImGui::EndChild();
    record_last_item_as("(log pane)");
}

// "Copy" puts the selected lines, or all, on the clipboard, and then says
// "Copied" for a moment.
void draw_copy_log_button(const PelterApp& app, Ui& ui) {
    const bool copied = shows_copied(ui.log_pane, ImGui::GetTime());
    // One ID for both texts ("###"): the button stays the same item.
    const std::string text = copied ? "Copied###copy_log" : "Copy###copy_log";
    ImGui::BeginDisabled(app.log.empty());
    const bool pressed = ImGui::SmallButton(text.c_str());
    record_last_item_as(COPY_LOG, copied ? "Copied" : "Copy");
    ImGui::EndDisabled();
    if (pressed) copy_log(ui);
}

void draw_sections(PelterApp& app, Ui& ui) {
    draw_header(ui);
    ImGui::Separator();
    draw_form(app, ui);
    space(8.0f);
    ImGui::Separator();
    if (remembered_section(app, "targets", TARGETS_SECTION, false)) draw_targets(app, ui);
    space(6.0f);
    if (remembered_section(app, "browse", BROWSE_SECTION, true)) draw_browse(app, ui);
    space(6.0f);
    if (remembered_section(app, "defaults", DEFAULTS_SECTION, false)) draw_defaults(app, ui);
    space(10.0f);
}

void centred_line(std::string_view text, ImU32 colour) {
    const float width = text_width(text);
    const float avail = ImGui::GetContentRegionAvail().x;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail - width) / 2));
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    label(text);
    ImGui::PopStyleColor();
}

}  // namespace

void copy_log(Ui& ui) {
    copy_text(log_copy_text(ui.log_pane));
    ui.log_pane.copied_at = ImGui::GetTime();
}

void draw_body(PelterApp& app, Ui& ui) {
    // The sections take what they need, as long as the log keeps its least
    // height below them; beyond that they scroll in their own area, so that
    // the log and its last line stay in view at every window size.
    const float log_part = ImGui::GetTextLineHeightWithSpacing() + log_least_height(ui);
    const float room = ImGui::GetContentRegionAvail().y - log_part;
    const float height = std::max(1.0f, std::min(ui.sections_height, room));
    if (ImGui::BeginChild(SECTIONS_AREA, ImVec2(0.0f, height), false)) {
        draw_sections(app, ui);
        ui.sections_height = ImGui::GetCursorPosY();
    }
    ImGui::EndChild();
    label("Log:");
    ImGui::SameLine();
    draw_copy_log_button(app, ui);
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

float footer_height(const Ui& ui) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImFont* font = ui.fonts.small != nullptr ? ui.fonts.small : ImGui::GetFont();
    const float line = font->FontSize * ImGui::GetIO().FontGlobalScale;
    return 2.0f * 2.0f + 4.0f + line + style.ItemSpacing.y + line + 4.0f + style.ItemSpacing.y;
}

bool begin_scroll_area(const char* id, float content_height, float max_height) {
    // A zero height would mean "fill the rest" to ImGui.
    const float height = std::max(1.0f, std::min(max_height, content_height));
    return ImGui::BeginChild(id, ImVec2(0.0f, height), false);
}

void end_scroll_area() { ImGui::EndChild(); }

}  // namespace pelter::ui
