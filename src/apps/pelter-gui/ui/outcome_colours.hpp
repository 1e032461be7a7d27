// The colours of outcomes on the dark theme: each keeps a contrast of at
// least 7:1 against the window's background, so that a status or an error
// reads as well as plain text does.
#pragma once

#include "apps/pelter-gui/state/app_state.hpp"

#include <imgui.h>

namespace pelter::ui {

inline constexpr ImU32 SUCCESS_COLOUR = IM_COL32(110, 220, 130, 255);  // green
inline constexpr ImU32 WARNING_COLOUR = IM_COL32(245, 190, 70, 255);   // amber
inline constexpr ImU32 ERROR_COLOUR = IM_COL32(255, 120, 110, 255);    // a light red
inline constexpr ImU32 STOPPED_COLOUR = IM_COL32(150, 190, 255, 255);  // a light blue: asked for, not a fault

inline ImU32 outcome_colour(DeployOutcome outcome) {
    switch (outcome) {
        case DeployOutcome::Success: return SUCCESS_COLOUR;
        case DeployOutcome::CompletedWithErrors: return WARNING_COLOUR;
        case DeployOutcome::Failed: return ERROR_COLOUR;
        case DeployOutcome::Stopped: return STOPPED_COLOUR;
    }
    return ERROR_COLOUR;
}

// A label in `colour`, wrapped at the available width: errors can be long.
void coloured_line(std::string_view text, ImU32 colour);

}  // namespace pelter::ui
