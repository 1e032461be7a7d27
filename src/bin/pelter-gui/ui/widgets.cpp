/*
 * Draws labels, buttons, clickable texts and other small controls through ImGui. Label texts pass
 * through note_missing_glyphs while the font they are drawn in is current. When a recorder is set,
 * the controls also append their place and state to it, in drawing order; the file-wide recorder
 * pointer is null otherwise and recording is skipped.
 */
#include "widgets.hpp"

#include "glyph_coverage.hpp"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <numbers>

namespace pelter::ui {
namespace {

// Not owned: whoever sets it has to keep the object alive until it is replaced or set back to
// null.
WidgetRecorder* recorder = nullptr;

// Reads ImGui's data on the last submitted item, so it has to be called before another item
// replaces that. The disabled state comes from the flags stored with the item.
void record_last_item(std::string_view text, bool selected = false) {
    if (recorder == nullptr) return;
    const ImGuiContext& g = *GImGui;
    recorder->widgets.push_back(WidgetInfo{
        .label = std::string(text),
        .min = g.LastItemData.Rect.Min,
        .max = g.LastItemData.Rect.Max,
        .enabled = (g.LastItemData.InFlags & ImGuiItemFlags_Disabled) == 0,
        .selected = selected,
        .text = {},
        .colour = 0,
    });
}

void hover_text(std::string_view text) {
    ImGui::BeginTooltip();
    note_missing_glyphs(text);
    // Long hints wrap at thirty times the font size, which is 480 pixels for a 16 pixel font.
    ImGui::PushTextWrapPos(ImGui::GetFontSize() * 30.0f);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
    if (recorder != nullptr) recorder->hover_texts.emplace_back(text);
}

// A clickable text whose whole text is drawn: ImGui's own labels would hide
// everything after "##", which file and skin names may contain.
bool text_item(std::string_view text, bool selected, bool selectable_look) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return false;
    const ImGuiStyle& style = ImGui::GetStyle();
    const char* begin = text.data();
    const char* end = begin + text.size();
    // The id is the same for every text, so a caller that draws several in one window has to push
    // a different id around each, or ImGui cannot tell their clicks apart.
    const ImGuiID id = window->GetID("##text_item");
    const ImVec2 text_size = ImGui::CalcTextSize(begin, end, false);
    const ImVec2 pos = window->DC.CursorPos;
    const ImVec2 size(text_size.x + style.FramePadding.x * 2, text_size.y + style.FramePadding.y * 2);
    const ImRect bb(pos, ImVec2(pos.x + size.x, pos.y + size.y));
    ImGui::ItemSize(size, style.FramePadding.y);
    // False means the item is clipped. Its place is still recorded, so the recorder also learns of
    // items scrolled out of view, but nothing is drawn or checked for glyphs.
    if (!ImGui::ItemAdd(bb, id)) {
        record_last_item(text, selected);
        return false;
    }
    bool hovered = false;
    bool held = false;
    const bool pressed = ImGui::ButtonBehavior(bb, id, &hovered, &held);
    // An unselected text without the mouse over it gets no frame. Otherwise held wins over
    // hovered, and hovered over selected.
    if (selected || hovered) {
        ImGuiCol colour = selectable_look ? ImGuiCol_Header : ImGuiCol_Button;
        if (held) colour = selectable_look ? ImGuiCol_HeaderActive : ImGuiCol_ButtonActive;
        else if (hovered) colour = selectable_look ? ImGuiCol_HeaderHovered : ImGuiCol_ButtonHovered;
        ImGui::RenderFrame(bb.Min, bb.Max, ImGui::GetColorU32(colour), false, style.FrameRounding);
    }
    note_missing_glyphs(text);
    ImGui::RenderText(ImVec2(bb.Min.x + style.FramePadding.x, bb.Min.y + style.FramePadding.y), begin, end,
                      false);
    record_last_item(text, selected);
    return pressed;
}

}  // namespace

void set_widget_recorder(WidgetRecorder* r) { recorder = r; }

// For a widget about to be drawn: the current cursor position is taken as its top left corner and
// the current flags as its state, so this has to be called before the item is submitted.
void record_widget(std::string_view text, ImVec2 max, std::string_view shown) {
    if (recorder == nullptr) return;
    const ImGuiContext& g = *GImGui;
    recorder->widgets.push_back(WidgetInfo{
        .label = std::string(text),
        .min = ImGui::GetCursorScreenPos(),
        .max = max,
        .enabled = (g.CurrentItemFlags & ImGuiItemFlags_Disabled) == 0,
        .selected = false,
        .text = std::string(shown),
        .colour = 0,
    });
}

// Grows beyond min_size when the text needs it: an 80 pixel text with padding of 4 on each side is
// 88 wide even if 60 was asked for. The text is copied because ImGui's button needs a terminated
// string.
bool button(std::string_view text, ImVec2 min_size, bool enabled, std::string_view hover) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const std::string label(text);
    const ImVec2 label_size = ImGui::CalcTextSize(label.c_str(), nullptr, true);
    const ImVec2 size(std::max(min_size.x, label_size.x + style.FramePadding.x * 2),
                      std::max(min_size.y, label_size.y + style.FramePadding.y * 2));
    ImGui::BeginDisabled(!enabled);
    note_missing_glyphs(text);
    const bool pressed = ImGui::Button(label.c_str(), size);
    record_last_item(text);
    ImGui::EndDisabled();
    // IsItemHovered still refers to the button here. Recording came earlier because the tooltip
    // submits items of its own.
    if (enabled && !hover.empty() && ImGui::IsItemHovered()) hover_text(hover);
    return pressed;
}

bool frameless_button(std::string_view text, bool enabled) {
    ImGui::BeginDisabled(!enabled);
    const bool pressed = text_item(text, false, false);
    ImGui::EndDisabled();
    return pressed;
}

bool selectable(std::string_view text, bool selected) { return text_item(text, selected, true); }

// The label is only recorded, not drawn; id is what names the field to ImGui. The field's value is
// left out of the record.
bool text_field(std::string_view label, const char* id, std::string& value, float width,
                ImGuiInputTextFlags flags) {
    ImGui::SetNextItemWidth(width);
    const bool changed = ImGui::InputText(id, &value, flags);
    // After the field took this frame's typing and pasting; a password is
    // drawn as stars only.
    if ((flags & ImGuiInputTextFlags_Password) == 0) note_missing_glyphs(value);
    record_last_item(label);
    return changed;
}

// ImGui remembers whether the section is open, so open_at_start counts only the first time it is
// shown. The record's selected flag carries the open state.
bool section(std::string_view title, bool open_at_start) {
    const std::string label(title);
    note_missing_glyphs(title);
    const bool open =
        ImGui::CollapsingHeader(label.c_str(), open_at_start ? ImGuiTreeNodeFlags_DefaultOpen : ImGuiTreeNodeFlags_None);
    record_last_item(title, open);
    return open;
}

void spinner() {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return;
    const float height = ImGui::GetFrameHeight();
    const ImVec2 pos = window->DC.CursorPos;
    const ImRect bb(pos, ImVec2(pos.x + height, pos.y + height));
    ImGui::ItemSize(bb.GetSize());
    if (!ImGui::ItemAdd(bb, 0)) return;
    // The stroke is 2.5 wide, so the margin of 3 keeps it inside the box: at a height of 20 the
    // radius is 7 and the outer edge lies at 8.25 of 10.
    const float radius = height * 0.5f - 3.0f;
    const ImVec2 centre = bb.GetCenter();
    // The angle grows by 5 radians a second, about 1.26 seconds a turn, and the arc spans three
    // quarters of a circle.
    const float start = static_cast<float>(ImGui::GetTime()) * 5.0f;
    constexpr float sweep = std::numbers::pi_v<float> * 1.5f;
    window->DrawList->PathClear();
    window->DrawList->PathArcTo(centre, radius, start, start + sweep, 24);
    window->DrawList->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, 2.5f);
    record_last_item("(spinner)");
}

// Moves the cursor without submitting an item, so ImGui adds no item spacing to n.
void space(float n) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + n); }

void label(std::string_view text) {
    note_missing_glyphs(text);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    if (recorder != nullptr) {
        record_last_item(text);
        // Read while a colour pushed by the caller is still in force, so the record holds the
        // colour the text was drawn in.
        recorder->widgets.back().colour = ImGui::GetColorU32(ImGuiCol_Text);
    }
}

// An empty text gives a bar without words; ImGui writes its own percentage only when the overlay
// is null.
void progress_bar(float fraction, float width, const std::string& text) {
    ImGui::ProgressBar(fraction, ImVec2(width, ImGui::GetFrameHeight()), text.c_str());
    if (recorder != nullptr) {
        record_last_item("(progress)");
        recorder->widgets.back().text = text;
    }
}

// Counts everything after "##" as well, to match label, which draws the whole text.
float text_width(std::string_view text) {
    return ImGui::CalcTextSize(text.data(), text.data() + text.size(), false).x;
}

}  // namespace pelter::ui
