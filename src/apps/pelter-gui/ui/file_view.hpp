// The content view of the browse section: the viewed file's name with its
// buttons, then its text, the hex view of its start, or its picture scaled
// to fit with its size in pixels.
#pragma once

#include "apps/pelter-gui/state/app_state.hpp"
#include "apps/pelter-gui/ui/frame_update.hpp"

#include <imgui.h>

namespace pelter::ui {

inline constexpr char SAVE_AS[] = "Save as\u2026";
// The recorder's names of the picture's rectangle and of its size line.
inline constexpr char PICTURE[] = "(picture)";
inline constexpr char PICTURE_SIZE[] = "(picture size)";

// The most a picture is drawn high, as the text view.
inline constexpr float PICTURE_MAX_HEIGHT = 200.0f;

// The size a picture of `picture` pixels is drawn at: as large as fits in
// `room`, its aspect kept; nothing for an empty picture or room.
ImVec2 fitted_size(ImVec2 picture, ImVec2 room);

// Draws the view; true when "Save as..." was clicked.
bool draw_file_view(const ViewedFile& viewed, Ui& ui);

}  // namespace pelter::ui
