#include "apps/pelter-gui/ui/fonts.hpp"

#include "apps/pelter-gui/ui/embedded.hpp"

namespace pelter::ui {
namespace {

// Latin with its supplements, Greek, Cyrillic, general punctuation (the
// subtitle's dash) and the replacement character that stands in for
// undecodable bytes.
const ImWchar GLYPH_RANGES[] = {
    0x0020, 0x024F,  // Basic Latin, Latin-1, Latin Extended-A and -B
    0x0370, 0x03FF,  // Greek and Coptic
    0x0400, 0x052F,  // Cyrillic and its supplement
    0x2000, 0x206F,  // General Punctuation
    0x20AC, 0x20AC,  // euro sign
    0x2190, 0x21FF,  // arrows
    0xFFFD, 0xFFFD,  // replacement character
    0,
};

ImFont* add_font(ImGuiIO& io, std::span<const unsigned char> data, float points, float scale) {
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;  // the bytes are static
    config.OversampleH = 2;
    config.OversampleV = 1;
    // ImGui takes a non-const pointer but does not write through it when it
    // does not own the data.
    return io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(data.data()), static_cast<int>(data.size()),
                                          points * scale, &config, GLYPH_RANGES);
}

// Merges the face's glyphs into the font added last. Without oversampling:
// the glyphs of the scripts that need fallbacks are dense, and there may be
// thousands of them in the one texture.
void merge_fallback(ImGuiIO& io, const FallbackFace& face, float points, float scale) {
    if (face.code_points.empty()) return;
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;  // the face keeps the bytes
    config.MergeMode = true;
    config.FontNo = face.index;
    config.OversampleH = 1;
    config.OversampleV = 1;
    io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(face.bytes.data()), static_cast<int>(face.bytes.size()),
                                   points * scale, &config, face.ranges.data());
}

ImFont* add_style(ImGuiIO& io, std::span<const unsigned char> data, float points, float scale,
                  std::span<const FallbackFace> fallbacks) {
    ImFont* font = add_font(io, data, points, scale);
    for (const FallbackFace& face : fallbacks) merge_fallback(io, face, points, scale);
    return font;
}

Fonts add_styles(ImGuiIO& io, float scale, std::span<const FallbackFace> fallbacks) {
    io.Fonts->Clear();
    Fonts fonts;
    fonts.body = add_style(io, embedded::font_sans(), BODY_SIZE, scale, fallbacks);
    fonts.heading = add_style(io, embedded::font_sans_bold(), HEADING_SIZE, scale, fallbacks);
    fonts.small = add_style(io, embedded::font_sans(), SMALL_SIZE, scale, fallbacks);
    fonts.mono = add_style(io, embedded::font_mono(), MONO_SIZE, scale, fallbacks);
    return fonts;
}

}  // namespace

std::vector<ImWchar> glyph_ranges(std::span<const ImWchar> code_points) {
    std::vector<ImWchar> ranges;
    for (const ImWchar c : code_points) {
        if (!ranges.empty() && ranges.back() + 1 == c) {
            ranges.back() = c;
        } else {
            ranges.push_back(c);
            ranges.push_back(c);
        }
    }
    ranges.push_back(0);
    return ranges;
}

Fonts load_fonts(ImGuiIO& io, float scale, std::span<const FallbackFace> fallbacks) {
    if (scale <= 0.0f) scale = 1.0f;
    Fonts fonts = add_styles(io, scale, fallbacks);
    if (!io.Fonts->Build() && !fallbacks.empty()) {
        fonts = add_styles(io, scale, {});
        io.Fonts->Build();
    }
    io.FontDefault = fonts.body;
    io.FontGlobalScale = 1.0f / scale;
    return fonts;
}

}  // namespace pelter::ui
