// What the last rendered ImGui frame really drew inside a rectangle, read
// from the draw data after ImGui::Render(): the colours of the vertices
// there, split into solid shapes and text. Also the contrast of colours as
// the eye sees them (WCAG 2 contrast ratio).
#pragma once

#include "apps/pelter-gui/ui/widgets.hpp"

#include <imgui.h>

#include <set>

namespace pelter::test {

struct DrawnColours {
    std::set<ImU32> fills;  // frames, borders, bars, lines
    std::set<ImU32> text;   // glyphs
};

// Vertices without any alpha (the fading edges of anti-aliased shapes) are
// left out.
DrawnColours drawn_colours(ImVec2 min, ImVec2 max);
inline DrawnColours drawn_colours(const ui::WidgetInfo& widget) { return drawn_colours(widget.min, widget.max); }

// top drawn over the opaque colour below, by top's alpha; opaque.
ImU32 over(ImU32 top, ImU32 below);

// The contrast ratio of two opaque colours, from 1 (same) to 21.
double contrast_ratio(ImU32 a, ImU32 b);

// The colour the eye sees for text drawn on a fill, both drawn over the
// window's background: contrast_ratio of the two.
double text_contrast(ImU32 text, ImU32 fill);

}  // namespace pelter::test
