// The window's keys: Ctrl+Q closes as the desktop's close does, Ctrl+Enter
// deploys the changes, F5 lists the skins again, Ctrl+C copies the log's
// selected lines. None is a key that types, so each works while a text
// field is being edited, except Ctrl+C, which there copies the field's text.
#pragma once

#include "apps/pelter-gui/state/app_state.hpp"
#include "apps/pelter-gui/ui/frame_update.hpp"

namespace pelter::ui {

// ImGui's key indices under its SDL backend: SDL's scancodes, which are the
// keys' USB HID usage IDs (whatever the keyboard layout).
inline constexpr int KEY_C = 6;
inline constexpr int KEY_Q = 20;
inline constexpr int KEY_RETURN = 40;
inline constexpr int KEY_F5 = 62;
inline constexpr int KEY_KEYPAD_ENTER = 88;

// Acts on the keys pressed in this frame; call before the panels are drawn,
// so that the frame shows what they started. A key does what its button
// would, and nothing while that button is disabled.
void take_shortcuts(PelterApp& app, Ui& ui);

}  // namespace pelter::ui
