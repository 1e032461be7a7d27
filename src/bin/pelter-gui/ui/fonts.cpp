#include "fonts.hpp"

#include "embedded.hpp"

#include <span>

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

}  // namespace

Fonts load_fonts(ImGuiIO& io, float scale) {
    if (scale <= 0.0f) scale = 1.0f;
    io.Fonts->Clear();
    Fonts fonts;
    fonts.body = add_font(io, embedded::font_sans(), BODY_SIZE, scale);
    fonts.heading = add_font(io, embedded::font_sans_bold(), HEADING_SIZE, scale);
    fonts.small = add_font(io, embedded::font_sans(), SMALL_SIZE, scale);
    fonts.mono = add_font(io, embedded::font_mono(), MONO_SIZE, scale);
    io.Fonts->Build();
    io.FontDefault = fonts.body;
    io.FontGlobalScale = 1.0f / scale;
    return fonts;
}

}  // namespace pelter::ui
