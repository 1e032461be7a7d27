// A digest of how the frame just laid out placed things: every window's
// place, size, content extent and scroll, and every table's column widths.
// ImGui sizes auto-fitted tables, columns and child windows from what the
// frame before measured, so a change of content takes a few frames to show
// whole; two frames in a row with one digest mean the layout has settled.
#pragma once

#include <cstdint>

namespace pelter::ui {

// Of the current frame, after its last End() and before ImGui::Render.
std::uint64_t layout_signature();

// Frames drawn at once after a change of content, until one lays out as the
// one before it did: at most this many in a row.
inline constexpr int MOST_SETTLING_FRAMES = 8;

// Where the settling stands: the last digest, and how many frames in a row
// have changed the layout.
struct LayoutSettling {
    std::uint64_t last = 0;
    int changed_frames = 0;

    // Takes the frame's digest; true when the next frame is needed at once.
    bool needs_another_frame(std::uint64_t signature);
};

}  // namespace pelter::ui
