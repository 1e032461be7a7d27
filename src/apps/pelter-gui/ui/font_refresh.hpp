// Between frames: taking the glyphs the drawn texts lacked from the system's
// fonts, and loading the fonts again with them.
#pragma once

#include "apps/pelter-gui/ui/frame_update.hpp"

namespace pelter::ui {

// Call after each frame. True when the texts drawn since the last call
// needed glyphs that were now found in the system's fonts: reload the fonts
// then, and draw again.
bool fallback_glyphs_found(Ui& ui);

// Loads the fonts into the current context's atlas at scale pixels per
// point, with every fallback glyph found so far, and drops what was measured
// with the old fonts. The caller makes the atlas's texture anew.
void reload_fonts(Ui& ui, float scale);

}  // namespace pelter::ui
