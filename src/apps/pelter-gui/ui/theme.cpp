#include "apps/pelter-gui/ui/theme.hpp"

namespace pelter::ui {
namespace {

ImVec4 colour(ImU32 c) { return ImGui::ColorConvertU32ToFloat4(c); }

}  // namespace

void apply_theme(ImGuiStyle& style) {
    ImGui::StyleColorsDark(&style);
    style.DisabledAlpha = DISABLED_ALPHA;
    ImVec4* colours = style.Colors;
    // ImGui's dark hover and press shades are so light that white text on
    // them falls below a contrast of 4.5; the accent shades keep it.
    colours[ImGuiCol_ButtonHovered] = colour(ACCENT_HOVERED);
    colours[ImGuiCol_ButtonActive] = colour(ACCENT_ACTIVE);
    colours[ImGuiCol_HeaderHovered] = colour(ACCENT_HOVERED);
    colours[ImGuiCol_HeaderActive] = colour(ACCENT_ACTIVE);
    colours[ImGuiCol_PlotHistogram] = colour(ACCENT);
    colours[ImGuiCol_PlotHistogramHovered] = colour(ACCENT_HOVERED);
}

}  // namespace pelter::ui
