// The question asked when the window is to be closed while a deploy runs:
// stop the deploy and close, or keep it running.
#pragma once

#include "apps/pelter-gui/state/app_state.hpp"
#include "apps/pelter-gui/ui/frame_update.hpp"

namespace pelter::ui {

inline constexpr char CLOSE_QUESTION_TEXT[] = "A deploy is running. Stop it and close the window?";

// The desktop asks to close the window: true when it may close at once (no
// deploy runs); else the question is opened, to be drawn from the next frame.
bool close_requested(const PelterApp& app, Ui& ui);

// The question while it is open. "Stop and close" asks the deploy to stop and
// sets ui.close_confirmed; "Keep running" closes the question.
void draw_close_question(PelterApp& app, Ui& ui);

}  // namespace pelter::ui
