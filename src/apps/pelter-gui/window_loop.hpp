// The SDL/OpenGL window shell around the frame update: window options,
// start-up of SDL, OpenGL and ImGui, and the event-driven frame loop.
#pragma once

#include "apps/pelter-gui/state/app_state.hpp"

#include <expected>
#include <string>

namespace pelter {

// Opens the window with `app` as its start state (at its remembered size)
// and runs it until it is closed, `form` keeping the remembered form. The
// error is the toolkit's description of why it could not be run.
std::expected<void, std::string> run_window(PelterApp app, FormKeeper form);

}  // namespace pelter
