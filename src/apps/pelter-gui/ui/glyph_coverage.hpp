// Which characters of the texts a frame draws the current font has no glyph
// for. The drawing helpers note each text they draw while a frame is drawn;
// after the frame the noted characters are looked up in the system's fonts.
#pragma once

#include "apps/pelter-gui/state/app_state.hpp"

#include <imgui.h>

#include <bitset>
#include <cstddef>
#include <string_view>
#include <vector>

namespace pelter::ui {

// Every code point ImGui can draw in this build (its ImWchar is 16 bits:
// characters beyond are drawn as the replacement character, which the
// embedded fonts have).
inline constexpr std::size_t CODE_POINT_COUNT = IM_UNICODE_CODEPOINT_MAX + 1;

struct MissingGlyphs {
    std::bitset<CODE_POINT_COUNT> noted;
    std::vector<ImWchar> code_points;  // the noted ones, in the order first drawn

    void clear();
};

// Notes the characters of text that the current font lacks into the set of
// the frame being drawn; nothing while no set is installed.
void note_missing_glyphs(std::string_view text);

// Notes the names of the lists from the server (skins, files, defaults) in
// the current font. The panels show few rows of a list at a time: noted when
// a list arrives, its glyphs are loaded in one go, not again for each rows
// scrolled into view.
void note_listed_names(const PelterApp& app);

// Installs a set for the life of the scope: the texts of one frame.
class NoteMissingGlyphs {
public:
    explicit NoteMissingGlyphs(MissingGlyphs& into);
    ~NoteMissingGlyphs();
    NoteMissingGlyphs(const NoteMissingGlyphs&) = delete;
    NoteMissingGlyphs& operator=(const NoteMissingGlyphs&) = delete;

private:
    MissingGlyphs* previous_;
};

}  // namespace pelter::ui
