/*
 * Hands the missing code points noted while drawing to the fallback lookup, and rebuilds the atlas
 * from the faces that lookup filled.
 */
#include "apps/pelter-gui/ui/font_refresh.hpp"

namespace pelter::ui {

bool fallback_glyphs_found(Ui& ui) {
    const bool found = add_fallback_glyphs(ui.font_fallback, ui.missing_glyphs.code_points);
    ui.missing_glyphs.clear();
    return found;
}

void reload_fonts(Ui& ui, float scale) {
    ui.fonts = load_fonts(ImGui::GetIO(), scale, ui.font_fallback.faces);
    ui.log_lines.reset();
    ui.file_view.wrapped.reset();
}

}  // namespace pelter::ui
