// The window's look, applied by the window and by the headless tests alike,
// so that tests read the colours the operator sees.
#pragma once

#include <imgui.h>

namespace pelter::ui {

// Sets style to the window's theme.
void apply_theme(ImGuiStyle& style);

}  // namespace pelter::ui
