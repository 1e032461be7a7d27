/*
 * Draws the window's buttons, text items, fields and progress marks through ImGui and, when a
 * recorder is set, notes for each recorded one its label, rectangle and state. A typical widget
 * submits its ImGui item and then calls record_last_item, which reads ImGui's data on the last
 * item, so no other item may come between the two. Text with its own drawing needs goes through
 * text_item, which file and skin names can use unaltered. Several widgets also pass their text to
 * note_missing_glyphs. The recorder is the state shared by all of this; while it is null, drawing
 * goes on and nothing is recorded.
 */
#include "apps/pelter-gui/ui/widgets.hpp"

#include "apps/pelter-gui/ui/theme.hpp"
#include "apps/pelter-gui/ui/glyph_coverage.hpp"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <numbers>

namespace pelter::ui {
namespace {

// Not owned: whoever sets it must keep it alive until it is replaced or set to null.
WidgetRecorder* recorder = nullptr;

// Call straight after the item, since the next one overwrites LastItemData. clipped is true as
// soon as any part lies outside the window's clip rectangle: with a clip from 0 to 300, an item
// from 290 to 310 counts as clipped although its upper half shows.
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
        .clipped = !g.CurrentWindow->ClipRect.Contains(g.LastItemData.Rect),
    });
}

// Right after a click the pointer still rests on the item it clicked, and a
// hover text there would cover what the click brought (the status line
// under the deploy buttons): none shows while a button is held, nor after a
// click until the pointer has moved away from where it clicked.
bool hover_texts_held_back() {
    const ImGuiIO& io = ImGui::GetIO();
    // Left, right and middle button. A click time of 0 means that button has not been clicked yet,
    // so its stored position says nothing.
    for (int button = 0; button < 3; ++button) {
        if (io.MouseDown[button]) return true;
        const bool clicked_before = io.MouseClickedTime[button] > 0.0;
        const ImVec2 moved(io.MousePos.x - io.MouseClickedPos[button].x, io.MousePos.y - io.MouseClickedPos[button].y);
        const float threshold = io.MouseDragThreshold;
        // Squares are compared, which saves the root. With a threshold of 6, a move of (3, 4)
        // gives 25 against 36 and holds the text back; (6, 2) gives 40 and lets it show.
        if (clicked_before && moved.x * moved.x + moved.y * moved.y <= threshold * threshold) return true;
    }
    return false;
}

void hover_text(std::string_view text) {
    if (hover_texts_held_back()) return;
    ImGui::BeginTooltip();
    note_missing_glyphs(text);
    // Wraps at 30 font sizes, so the tooltip's width follows the font.
    ImGui::PushTextWrapPos(ImGui::GetFontSize() * 30.0f);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
    // Reached only when the text was really shown, so texts held back are not recorded.
    if (recorder != nullptr) recorder->hover_texts.emplace_back(text);
}

enum class TextItemLook {
    Frameless,   // text only until hovered, in the button colours
    Selectable,  // text only until hovered or selected, in the header colours
    Choice,      // a neutral frame at rest, the accent when selected
};

// held is tested first because a held item is usually hovered too. The accent and choice colours
// go through GetColorU32 as well, which applies the style's alpha; that is what fades them inside
// BeginDisabled.
ImU32 frame_colour(TextItemLook look, bool selected, bool hovered, bool held) {
    switch (look) {
        case TextItemLook::Frameless:
            if (held) return ImGui::GetColorU32(ImGuiCol_ButtonActive);
            return ImGui::GetColorU32(hovered ? ImGuiCol_ButtonHovered : ImGuiCol_Button);
        case TextItemLook::Selectable:
            if (held) return ImGui::GetColorU32(ImGuiCol_HeaderActive);
            return ImGui::GetColorU32(hovered ? ImGuiCol_HeaderHovered : ImGuiCol_Header);
        case TextItemLook::Choice:
            if (held) return ImGui::GetColorU32(ACCENT_ACTIVE);
            if (selected) return ImGui::GetColorU32(hovered ? ACCENT_HOVERED : ACCENT);
            return ImGui::GetColorU32(hovered ? CHOICE_HOVERED : CHOICE);
    }
    return 0;
}

// A clickable text whose whole text is drawn: ImGui's own labels would hide
// everything after "##", which file and skin names may contain.
bool text_item(std::string_view text, bool selected, TextItemLook look) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return false;
    const ImGuiStyle& style = ImGui::GetStyle();
    const char* begin = text.data();
    const char* end = begin + text.size();
    // The ID does not depend on the text, so callers drawing several items in one window must push
    // an ID around each, as draw_target_choices does with its index.
    const ImGuiID id = window->GetID("##text_item");
    // false measures the text past "##" as well, matching the RenderText call below.
    const ImVec2 text_size = ImGui::CalcTextSize(begin, end, false);
    const ImVec2 pos = window->DC.CursorPos;
    const ImVec2 size(text_size.x + style.FramePadding.x * 2, text_size.y + style.FramePadding.y * 2);
    const ImRect bb(pos, ImVec2(pos.x + size.x, pos.y + size.y));
    // Advances the layout before the visibility test, so that items scrolled out of view still
    // take up their room. The second argument lines the text's baseline up with framed widgets on
    // the same row.
    ImGui::ItemSize(size, style.FramePadding.y);
    // ItemAdd is false when the item is outside the visible area: it is then neither drawn nor
    // clickable, but is still recorded, with clipped set.
    if (!ImGui::ItemAdd(bb, id)) {
        record_last_item(text, selected);
        return false;
    }
    bool hovered = false;
    bool held = false;
    const bool pressed = ImGui::ButtonBehavior(bb, id, &hovered, &held);
    // Plain text gives no hint that it can be clicked; the hand does.
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    // At rest only a Choice or a selected item has a frame; the other looks are bare text until
    // hovered.
    if (look == TextItemLook::Choice || selected || hovered) {
        ImGui::RenderFrame(bb.Min, bb.Max, frame_colour(look, selected, hovered, held), false, style.FrameRounding);
    }
    note_missing_glyphs(text);
    ImGui::RenderText(ImVec2(bb.Min.x + style.FramePadding.x, bb.Min.y + style.FramePadding.y), begin, end, false);
    record_last_item(text, selected);
    return pressed;
}

// A button's size: its label with the frame's padding, at least `min_size`.
ImVec2 button_size(const std::string& label, ImVec2 min_size) {
    const ImGuiStyle& style = ImGui::GetStyle();
    // true leaves out everything from "##" on, as ImGui::Button does when drawing: "Stop##plan" is
    // measured as "Stop".
    const ImVec2 label_size = ImGui::CalcTextSize(label.c_str(), nullptr, true);
    return {std::max(min_size.x, label_size.x + style.FramePadding.x * 2),
            std::max(min_size.y, label_size.y + style.FramePadding.y * 2)};
}

}  // namespace

void set_widget_recorder(WidgetRecorder* r) { recorder = r; }

void show_hover_text(std::string_view text) { hover_text(text); }

void record_last_item_as(std::string_view label, std::string_view shown) {
    record_last_item(label);
    // back() is the entry record_last_item has just added; with no recorder nothing was added,
    // hence the check.
    if (recorder != nullptr) recorder->widgets.back().text = std::string(shown);
}

// For areas that are not a single ImGui item. The upper left corner is the cursor's position at
// the call, so call it before drawing or move the cursor back first.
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
        .clipped = false,
    });
}

bool button(std::string_view text, ImVec2 min_size, bool enabled, std::string_view hover) {
    // A string_view need not end in a null character, which ImGui's label parameter needs.
    const std::string label(text);
    const ImVec2 size = button_size(label, min_size);
    ImGui::BeginDisabled(!enabled);
    note_missing_glyphs(text);
    const bool pressed = ImGui::Button(label.c_str(), size);
    record_last_item(text);
    ImGui::EndDisabled();
    // A hover text is given for enabled buttons only. The last item is still the button here, as
    // EndDisabled submits none.
    if (enabled && !hover.empty() && ImGui::IsItemHovered()) hover_text(hover);
    return pressed;
}

// On: filled with the accent, a filled dot before the text. Off: only an
// outline in the accent, a ring before the text. Hovered and pressed look as
// any button does.
bool toggle_button(std::string_view text, bool on, ImVec2 min_size, bool enabled, std::string_view hover) {
    const std::string label(text);
    const float mark_room = 2 * TOGGLE_MARK_RADIUS + ImGui::GetStyle().ItemInnerSpacing.x;
    ImVec2 size = button_size(label, min_size);
    // ImGui centres the label, so the mark's room is added on both sides to keep the text clear of
    // it. With padding, radius and inner spacing all 4, a label of 50 makes a button of 58 + 24 =
    // 82: the text starts at 16, the dot spans 4 to 12, and a gap of 4 remains.
    size.x = std::max(size.x, button_size(label, {}).x + 2 * mark_room);
    ImGui::BeginDisabled(!enabled);
    note_missing_glyphs(text);
    // Only the resting colour is replaced; the hovered and active colours stay the theme's. The
    // three colours and the border size must be popped before anything else is drawn.
    ImGui::PushStyleColor(ImGuiCol_Button, on ? ACCENT : IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_Border, ACCENT);
    ImGui::PushStyleColor(ImGuiCol_BorderShadow, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, on ? 0.0f : 1.5f);
    const bool pressed = ImGui::Button(label.c_str(), size);
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(3);
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 centre(min.x + ImGui::GetStyle().FramePadding.x + TOGGLE_MARK_RADIUS,
                        (min.y + ImGui::GetItemRectMax().y) / 2);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    // The mark is drawn over the button and before EndDisabled, so that it fades with a disabled
    // button. Draw list calls submit no item, so the recording below still refers to the button.
    if (on) {
        draw->AddCircleFilled(centre, TOGGLE_MARK_RADIUS, ImGui::GetColorU32(TOGGLE_ON_MARK), 16);
    } else {
        draw->AddCircle(centre, TOGGLE_MARK_RADIUS, ImGui::GetColorU32(ImGuiCol_TextDisabled), 16, 1.5f);
    }
    record_last_item(text, on);
    ImGui::EndDisabled();
    if (enabled && !hover.empty() && ImGui::IsItemHovered()) hover_text(hover);
    return pressed;
}

bool small_button(std::string_view text, bool enabled) {
    const std::string label(text);
    ImGui::BeginDisabled(!enabled);
    const bool pressed = ImGui::SmallButton(label.c_str());
    record_last_item(text);
    ImGui::EndDisabled();
    return pressed;
}

// text_item knows nothing of being enabled: the disabled scope stops its clicks and fades its
// colours.
bool frameless_button(std::string_view text, bool enabled) {
    ImGui::BeginDisabled(!enabled);
    const bool pressed = text_item(text, false, TextItemLook::Frameless);
    ImGui::EndDisabled();
    return pressed;
}

bool selectable(std::string_view text, bool selected) { return text_item(text, selected, TextItemLook::Selectable); }

bool choice(std::string_view text, bool selected) { return text_item(text, selected, TextItemLook::Choice); }

bool text_field(std::string_view label, const char* id, std::string& value, float width, ImGuiInputTextFlags flags) {
    ImGui::SetNextItemWidth(width);
    const bool changed = ImGui::InputText(id, &value, flags);
    // After the field took this frame's typing and pasting; a password is
    // drawn as stars only.
    if ((flags & ImGuiInputTextFlags_Password) == 0) note_missing_glyphs(value);
    if (ImGui::IsItemActive()) {
        // Inside the field's rectangle, so that a table cell's clipping
        // cannot cut it.
        const ImVec2 min = ImGui::GetItemRectMin();
        const ImVec2 max = ImGui::GetItemRectMax();
        // A stroke is centred on its path, so half its width would fall outside the field; for a
        // ring 2 wide the path moves in by 1.
        const float inset = FOCUS_RING_WIDTH / 2;
        ImGui::GetWindowDrawList()->AddRect(ImVec2(min.x + inset, min.y + inset), ImVec2(max.x - inset, max.y - inset),
                                            ImGui::GetColorU32(ACCENT), ImGui::GetStyle().FrameRounding, 0,
                                            FOCUS_RING_WIDTH);
    }
    // Recorded under the visible label, not the ID. The value is not recorded, so a password does
    // not reach the recorder this way.
    record_last_item(label);
    return changed;
}

bool check_box(std::string_view text, bool& value) {
    const std::string label(text);
    note_missing_glyphs(text);
    const bool changed = ImGui::Checkbox(label.c_str(), &value);
    // value already holds this frame's click, so the record shows the new state.
    record_last_item(text, value);
    return changed;
}

bool section(std::string_view title, bool open_at_start) {
    const std::string label(title);
    note_missing_glyphs(title);
    // open_at_start counts only until ImGui has stored a state for this header. An earlier
    // SetNextItemOpen, as in remembered_section, goes before it.
    const bool open = ImGui::CollapsingHeader(label.c_str(),
                                              open_at_start ? ImGuiTreeNodeFlags_DefaultOpen : ImGuiTreeNodeFlags_None);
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
    // ID 0 makes an item that takes up room but cannot be clicked.
    if (!ImGui::ItemAdd(bb, 0)) return;
    // The 3 pixels keep the stroke inside the square: at a height of 22 the radius is 8, and the
    // 2.5 wide line reaches 9.25 of the 11 available.
    const float radius = height * 0.5f - 3.0f;
    const ImVec2 centre = bb.GetCenter();
    // The arc's start moves 5 radians a second, a full turn in about 1.26 seconds whatever the
    // frame rate. The arc covers 270 degrees; the gap makes the turning visible.
    const float start = static_cast<float>(ImGui::GetTime()) * 5.0f;
    constexpr float sweep = std::numbers::pi_v<float> * 1.5f;
    window->DrawList->PathClear();
    window->DrawList->PathArcTo(centre, radius, start, start + sweep, 24);
    window->DrawList->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, 2.5f);
    record_last_item("(spinner)");
}

void space(float n) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + n); }

void label(std::string_view text) {
    note_missing_glyphs(text);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    if (recorder != nullptr) {
        record_last_item(text);
        // The text colour in force at the call, so a colour pushed around a label, as in
        // draw_target_row, is what gets recorded.
        recorder->widgets.back().colour = ImGui::GetColorU32(ImGuiCol_Text);
    }
}

void progress_bar(float fraction, float width, const std::string& text) {
    ImGui::ProgressBar(fraction, ImVec2(width, ImGui::GetFrameHeight()), text.c_str());
    if (recorder != nullptr) {
        // All bars share this label; the text drawn on the bar tells them apart.
        record_last_item("(progress)");
        recorder->widgets.back().text = text;
    }
}

// Counts the part after "##" too, so it matches what text_item and label draw, not what a button
// shows.
float text_width(std::string_view text) { return ImGui::CalcTextSize(text.data(), text.data() + text.size(), false).x; }

}  // namespace pelter::ui
