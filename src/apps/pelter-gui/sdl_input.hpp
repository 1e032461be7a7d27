// SDL's input queue fed to the toolkit one frame's batch at a time (see
// input_batch.hpp): events the toolkit could not tell apart within one frame
// stay in SDL's queue for the next frame.
#pragma once

#include "apps/pelter-gui/ui/input_batch.hpp"

#include <SDL.h>

#include <functional>

namespace pelter {

// Waits up to wait_ms for input (-1: until there is some, 0: not at all),
// then hands this frame's batch of events to handle, in order. True when it
// took any. Events left waiting make the next wait return at once.
bool take_frame_events(int wait_ms, const std::function<void(const SDL_Event&)>& handle);

// What the batching needs to know of an SDL event.
ui::InputEvent input_event(const SDL_Event& event);

// The SDL backend reads the modifiers from SDL's keyboard state, which is
// already that of the last event queued; after it has handled a key event,
// this sets the toolkit's modifiers to those of that event.
void keep_event_modifiers(const SDL_Event& event);

}  // namespace pelter
