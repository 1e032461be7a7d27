// The interactive widgets the panels draw, as small helpers over ImGui. Each
// helper can report what it drew (label, rectangle, enabled state) to a
// WidgetRecorder, so that tests find and click widgets by their labels.
#pragma once

#include <imgui.h>

#include <string>
#include <string_view>
#include <vector>

namespace pelter::ui {

struct WidgetInfo {
    std::string label;
    ImVec2 min;
    ImVec2 max;
    bool enabled = true;
    bool selected = false;
    std::string text;      // what a selector shows when closed, a progress bar's text
    ImU32 colour = 0;      // the text colour of a label
    bool clipped = false;  // reaches beyond its clipping rectangle (a cell, a scroll area): not shown whole

    ImVec2 centre() const { return {(min.x + max.x) / 2, (min.y + max.y) / 2}; }
};

// Collects the widgets of one frame; install with set_widget_recorder.
struct WidgetRecorder {
    std::vector<WidgetInfo> widgets;
    std::vector<std::string> hover_texts;  // the hover texts shown this frame
};

// nullptr (the default) records nothing.
void set_widget_recorder(WidgetRecorder* recorder);

// Records a widget drawn by ImGui directly, from the cursor to max.
void record_widget(std::string_view label, ImVec2 max, std::string_view text);

// Records the item ImGui drew last under `label`, with `shown` as its text.
void record_last_item_as(std::string_view label, std::string_view shown = {});

// A hover text beside the pointer, for the item just drawn when it is hovered.
void show_hover_text(std::string_view text);

// A button of at least min_size; the hover text shows only while enabled.
bool button(std::string_view text, ImVec2 min_size, bool enabled, std::string_view hover_text = {});

// A button that stays lit while `on`; recorded as selected then.
bool toggle_button(std::string_view text, bool on, ImVec2 min_size, bool enabled, std::string_view hover_text = {});

// A button as high as a line of text, for a row that holds a label.
bool small_button(std::string_view text, bool enabled);

// A text-only button for names from outside: the whole text shows, "##"
// included. Give it an ID scope of its own (PushID) when texts may repeat.
bool frameless_button(std::string_view text, bool enabled);

// A selectable label sized to its text, never disabled by its own rule.
bool selectable(std::string_view text, bool selected);

// A name among others to pick one from, whole text shown: framed at rest so
// that it reads as clickable, the selected one filled with the accent colour.
bool choice(std::string_view text, bool selected);

// A single-line text field, ringed in the accent colour while being edited;
// label names it for the recorder only.
bool text_field(std::string_view label, const char* id, std::string& value, float width, ImGuiInputTextFlags flags = 0);

// A check box with its text on the right; `selected` in the recorder is
// whether it is ticked.
bool check_box(std::string_view text, bool& value);

// A collapsible section; ImGui keeps its open state by title for the
// window's life. True while open.
bool section(std::string_view title, bool open_at_start);

// A busy indicator of the standard interactive height, turning with time.
void spinner();

// An empty vertical gap of n points between the previous and the next item.
void space(float n);

// Plain text, drawn whole however long it is.
void label(std::string_view text);

// A progress bar of the standard interactive height with its own text.
void progress_bar(float fraction, float width, const std::string& text);

// The text width ImGui would lay out, for sizing before drawing.
float text_width(std::string_view text);

}  // namespace pelter::ui
