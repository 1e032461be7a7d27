// The window's look: ImGui's dark colours with one accent colour for what is
// chosen, focused or in progress, and disabled controls that look disabled.
// The window and the headless tests apply the same theme, so that tests read
// the colours the operator sees.
#pragma once

#include <imgui.h>

namespace pelter::ui {

// White text keeps a contrast ratio of at least 4.5 on every accent shade,
// and the accent stands out from the dark window background.
inline constexpr ImU32 ACCENT = IM_COL32(30, 96, 190, 255);
inline constexpr ImU32 ACCENT_HOVERED = IM_COL32(40, 110, 210, 255);
inline constexpr ImU32 ACCENT_ACTIVE = IM_COL32(24, 80, 160, 255);

// A choice at rest (a skin entry): a neutral frame, so that it reads as
// something to click without competing with the chosen one.
inline constexpr ImU32 CHOICE = IM_COL32(52, 56, 66, 255);
inline constexpr ImU32 CHOICE_HOVERED = IM_COL32(70, 76, 90, 255);

// A toggle's state mark, a dot before its text: filled in this colour while
// on (on the accent fill), a ring in the dimmed text colour while off (in an
// outlined button).
inline constexpr ImU32 TOGGLE_ON_MARK = IM_COL32(134, 239, 172, 255);
inline constexpr float TOGGLE_MARK_RADIUS = 4.0f;

// The ring around the text field being edited: ImGui draws an active field
// like any other.
inline constexpr float FOCUS_RING_WIDTH = 2.0f;

// How much of their colour disabled controls keep: clearly fainter than
// enabled ones, still readable on the dark background.
inline constexpr float DISABLED_ALPHA = 0.4f;

// Sets style to the window's theme, from ImGui's dark colours.
void apply_theme(ImGuiStyle& style);

}  // namespace pelter::ui
