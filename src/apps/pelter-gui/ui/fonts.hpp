// The four text styles, from fonts compiled into the program, with glyphs
// from other font files merged in for characters those fonts lack.
#pragma once

#include <imgui.h>

#include <span>
#include <string>
#include <vector>

namespace pelter::ui {

struct Fonts {
    ImFont* body = nullptr;  // the default style
    ImFont* heading = nullptr;
    ImFont* small = nullptr;
    ImFont* mono = nullptr;
};

// Sizes in logical points.
inline constexpr float BODY_SIZE = 14.0f;
inline constexpr float HEADING_SIZE = 22.0f;
inline constexpr float SMALL_SIZE = 11.0f;
inline constexpr float MONO_SIZE = 13.0f;

// A face of another font file whose glyphs for some code points are merged
// into every style. The atlas only borrows the bytes and the ranges, so they
// live here for as long as the fonts are in use.
struct FallbackFace {
    std::string path;
    int index = 0;  // the face within a collection file
    std::vector<unsigned char> bytes;
    std::vector<ImWchar> code_points;  // ascending
    std::vector<ImWchar> ranges;       // code_points as glyph_ranges gives them
};

// Ascending code points as ImGui's glyph ranges: pairs of first and last,
// neighbours joined, ended by a zero.
std::vector<ImWchar> glyph_ranges(std::span<const ImWchar> code_points);

// Adds the fonts to the atlas, rasterised at scale pixels per point, and sets
// io.FontGlobalScale so that sizes stay in points. Body becomes the default.
// The fallbacks' glyphs fill in characters the embedded fonts lack; should
// the atlas not build with them, it is built without.
Fonts load_fonts(ImGuiIO& io, float scale, std::span<const FallbackFace> fallbacks = {});

}  // namespace pelter::ui
