// A look at the Wayland compositor before SDL's Wayland driver starts: SDL
// 2.26 dereferences the input seat at start-up and crashes when the
// compositor offers none (a headless compositor, for one).
#pragma once

#include <expected>
#include <string>

namespace pelter {

// Fine when the compositor named by WAYLAND_DISPLAY can be reached and offers
// a wl_seat; otherwise why SDL's Wayland driver cannot be used.
std::expected<void, std::string> wayland_usable();

}  // namespace pelter
