// Glyphs from the system's fonts for the characters the embedded fonts lack:
// which code points were looked up, and the faces the found ones come from.
#pragma once

#include "apps/pelter-gui/ui/fonts.hpp"
#include "apps/pelter-gui/ui/glyph_coverage.hpp"
#include "apps/pelter-gui/ui/system_fonts.hpp"

#include <bitset>
#include <cstddef>
#include <span>
#include <vector>

namespace pelter::ui {

// The one atlas texture holds every glyph at four sizes (at four times the
// pixels on a display of two pixels per point), and a hostile server could
// send names with tens of thousands of distinct characters: no more than
// this many code points are taken from the system's fonts, which is room for
// the everyday characters of a script such as Japanese. Characters past it
// show as the fonts' fallback, the replacement character.
inline constexpr std::size_t MAX_FALLBACK_GLYPHS = 3000;

struct FontFallback {
    std::vector<FallbackFace> faces;
    // Each code point is looked up once: afterwards it is either in a face
    // or known to be in no usable system font, and a text that keeps showing
    // it asks for nothing new.
    std::bitset<CODE_POINT_COUNT> looked_up;
    std::size_t glyph_count = 0;  // over all faces
    std::size_t lookups = 0;      // queries of the system's fonts so far
    SystemFonts system_fonts;
};

// Looks up those of missing that were not looked up before and adds the
// glyphs found to the faces. True when any were added: the fonts must then
// be loaded again with the faces.
bool add_fallback_glyphs(FontFallback& fallback, std::span<const ImWchar> missing);

}  // namespace pelter::ui
