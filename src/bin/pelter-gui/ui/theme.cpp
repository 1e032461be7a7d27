/*
 * Fills in the style's colours from ImGui's built-in dark set.
 */
#include "theme.hpp"

namespace pelter::ui {

void apply_theme(ImGuiStyle& style) { ImGui::StyleColorsDark(&style); }

}  // namespace pelter::ui
