// The four text styles, from fonts compiled into the program.
#pragma once

#include <imgui.h>

namespace pelter::ui {

struct Fonts {
    ImFont* body = nullptr;     // the default style
    ImFont* heading = nullptr;
    ImFont* small = nullptr;
    ImFont* mono = nullptr;
};

// Sizes in logical points.
inline constexpr float BODY_SIZE = 14.0f;
inline constexpr float HEADING_SIZE = 22.0f;
inline constexpr float SMALL_SIZE = 11.0f;
inline constexpr float MONO_SIZE = 13.0f;

// Adds the fonts to the atlas, rasterised at scale pixels per point, and sets
// io.FontGlobalScale so that sizes stay in points. Body becomes the default.
Fonts load_fonts(ImGuiIO& io, float scale);

}  // namespace pelter::ui
