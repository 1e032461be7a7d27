/*
 * Sorts the vertices of ImGui's last draw data into shape and glyph colours for a rectangle, and
 * computes how strongly two colours contrast. drawn_colours walks the vertex buffers and lets
 * is_shape choose the set by texture coordinate. text_contrast flattens the fill onto the window
 * background with over, then the text onto that result, because contrast_ratio ignores alpha. Both
 * the draw data and the background colour come from the current ImGui context, so one must exist.
 */
#include "drawn_colours.hpp"

#include <algorithm>
#include <cmath>

namespace pelter::test {
namespace {

bool inside(ImVec2 p, ImVec2 min, ImVec2 max) {
    constexpr float slack = 0.01f;
    return p.x >= min.x - slack && p.x <= max.x + slack && p.y >= min.y - slack && p.y <= max.y + slack;
}

// Shapes take their texture coordinates from the atlas's white pixel or,
// for thin anti-aliased lines, from its baked line strip; glyphs from
// anywhere else.
bool is_shape(ImVec2 uv, const ImFontAtlas& atlas) {
    if (uv.x == atlas.TexUvWhitePixel.x && uv.y == atlas.TexUvWhitePixel.y) return true;
    // The box starts inverted, min at 1 and max at 0, so the first line entry sets both corners.
    ImVec2 lines_min(1.0f, 1.0f);
    ImVec2 lines_max(0.0f, 0.0f);
    for (const ImVec4& line : atlas.TexUvLines) {
        lines_min = ImVec2(std::min({lines_min.x, line.x, line.z}), std::min({lines_min.y, line.y, line.w}));
        lines_max = ImVec2(std::max({lines_max.x, line.x, line.z}), std::max({lines_max.y, line.y, line.w}));
    }
    return uv.x >= lines_min.x && uv.x <= lines_max.x && uv.y >= lines_min.y && uv.y <= lines_max.y;
}

double channel(ImU32 colour, int shift) { return static_cast<double>((colour >> shift) & 0xFF); }

double linear(double c) {
    c /= 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(ImU32 c) {
    return 0.2126 * linear(channel(c, IM_COL32_R_SHIFT)) + 0.7152 * linear(channel(c, IM_COL32_G_SHIFT)) +
           0.0722 * linear(channel(c, IM_COL32_B_SHIFT));
}

// The window's background as shown: ImGui's slightly translucent window
// colour over the black the window clears to.
ImU32 window_background() { return over(ImGui::GetColorU32(ImGuiCol_WindowBg), IM_COL32(0, 0, 0, 255)); }

}  // namespace

DrawnColours drawn_colours(ImVec2 min, ImVec2 max) {
    DrawnColours drawn;
    const ImDrawData* data = ImGui::GetDrawData();
    if (data == nullptr) return drawn;
    const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    for (int l = 0; l < data->CmdListsCount; ++l) {
        for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
            // Only vertices count: a shape that spans the rectangle with all its corners outside
            // adds no colour.
            if ((v.col & IM_COL32_A_MASK) == 0 || !inside(v.pos, min, max)) continue;
            (is_shape(v.uv, atlas) ? drawn.fills : drawn.text).insert(v.col);
        }
    }
    return drawn;
}

ImU32 over(ImU32 top, ImU32 below) {
    const double alpha = channel(top, IM_COL32_A_SHIFT) / 255.0;
    const auto mix = [&](int shift) {
        // White at alpha 128 over black gives 255 * 128 / 255 = 128 in each channel.
        return static_cast<int>(std::lround(channel(top, shift) * alpha + channel(below, shift) * (1.0 - alpha)));
    };
    return IM_COL32(mix(IM_COL32_R_SHIFT), mix(IM_COL32_G_SHIFT), mix(IM_COL32_B_SHIFT), 255);
}

double contrast_ratio(ImU32 a, ImU32 b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    // The lighter colour goes on top, so the argument order does not matter: black and white give
    // 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

double text_contrast(ImU32 text, ImU32 fill) {
    const ImU32 shown_fill = over(fill, window_background());
    return contrast_ratio(over(text, shown_fill), shown_fill);
}

}  // namespace pelter::test
