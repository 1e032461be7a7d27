/*
 * Opens a short-lived connection to the Wayland compositor, looks for an input seat among the
 * globals it announces, and returns an error text when any step fails.
 */
#include "apps/pelter-gui/wayland_probe.hpp"

#include <wayland-client.h>

#include <cstring>

namespace pelter {
namespace {

void on_global(void* data, wl_registry*, std::uint32_t, const char* interface, std::uint32_t) {
    if (std::strcmp(interface, wl_seat_interface.name) == 0) *static_cast<bool*>(data) = true;
}

// Needed although empty, as libwayland aborts when an event's listener entry is null.
void on_global_remove(void*, wl_registry*, std::uint32_t) {}

const wl_registry_listener REGISTRY_LISTENER = {on_global, on_global_remove};

}  // namespace

std::expected<void, std::string> wayland_usable() {
    wl_display* display = wl_display_connect(nullptr);
    if (display == nullptr) return std::unexpected(std::string("cannot connect to the Wayland compositor"));
    bool has_seat = false;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &REGISTRY_LISTENER, &has_seat);
    // Globals arrive as events, so has_seat is settled only after this roundtrip has dispatched
    // them.
    const int done = wl_display_roundtrip(display);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    if (done < 0) return std::unexpected(std::string("the Wayland compositor did not answer"));
    if (!has_seat) return std::unexpected(std::string("the Wayland compositor offers no input seat (wl_seat)"));
    return {};
}

}  // namespace pelter
