#include "apps/pelter-gui/sdl_input.hpp"

#include "apps/pelter-gui/ui/shortcuts.hpp"

#include <imgui.h>

#include <array>
#include <cstddef>

namespace pelter {
namespace {

// The window's keys are named by SDL's scancodes, which the toolkit's SDL
// backend uses as its key indices.
static_assert(ui::KEY_C == SDL_SCANCODE_C && ui::KEY_Q == SDL_SCANCODE_Q && ui::KEY_RETURN == SDL_SCANCODE_RETURN &&
              ui::KEY_F5 == SDL_SCANCODE_F5 && ui::KEY_KEYPAD_ENTER == SDL_SCANCODE_KP_ENTER);

// The most events one frame looks at; more simply wait for the next.
constexpr int MOST_PER_FRAME = 128;

bool is_modifier(SDL_Scancode key) {
    return (key >= SDL_SCANCODE_LCTRL && key <= SDL_SCANCODE_RGUI) || key == SDL_SCANCODE_MODE;
}

// A printable character key without Ctrl, Alt or Super only types its text
// event; every other press (and every key of another layout, to be safe)
// counts as acting.
bool acts_by_itself(const SDL_Keysym& key) {
    if ((key.mod & (KMOD_CTRL | KMOD_ALT | KMOD_GUI)) != 0) return true;
    return key.sym < ' ' || key.sym > '~';
}

bool wait_for_input(int wait_ms) {
    if (wait_ms < 0) return SDL_WaitEvent(nullptr) == 1;
    if (wait_ms > 0) return SDL_WaitEventTimeout(nullptr, wait_ms) == 1;
    SDL_PumpEvents();
    return SDL_HasEvents(SDL_FIRSTEVENT, SDL_LASTEVENT) == SDL_TRUE;
}

}  // namespace

ui::InputEvent input_event(const SDL_Event& event) {
    switch (event.type) {
        case SDL_TEXTINPUT: return {ui::InputKind::Text};
        case SDL_KEYDOWN:
        case SDL_KEYUP: {
            const SDL_Keysym& key = event.key.keysym;
            const bool down = event.type == SDL_KEYDOWN;
            const bool modifier = is_modifier(key.scancode);
            const bool acts = down && !modifier && acts_by_itself(key);
            // A repeat of a key that only types is carried by its text.
            if (event.key.repeat != 0 && !acts) return {};
            return {down ? ui::InputKind::KeyDown : ui::InputKind::KeyUp, static_cast<int>(key.scancode), modifier,
                    acts, event.key.repeat != 0};
        }
        default: return {};
    }
}

bool take_frame_events(int wait_ms, const std::function<void(const SDL_Event&)>& handle) {
    if (!wait_for_input(wait_ms)) return false;
    std::array<SDL_Event, MOST_PER_FRAME> events;
    const int queued = SDL_PeepEvents(events.data(), MOST_PER_FRAME, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT);
    if (queued <= 0) return false;
    std::array<ui::InputEvent, MOST_PER_FRAME> inputs;
    for (int i = 0; i < queued; ++i) inputs[i] = input_event(events[i]);
    // A press again first needs a frame in which its key is up. (Each SDL
    // repeat thus acts once, at the pace the desktop's repeat is set to.)
    if (inputs[0].again && inputs[0].acts) {
        bool& down = ImGui::GetIO().KeysDown[inputs[0].key];
        if (down) {
            down = false;
            return true;
        }
    }
    const std::size_t length = ui::frame_batch_length(std::span(inputs.data(), static_cast<std::size_t>(queued)));
    // Events only join the queue's end, so its front is still what was peeked.
    const int taken = SDL_PeepEvents(events.data(), static_cast<int>(length), SDL_GETEVENT, SDL_FIRSTEVENT,
                                     SDL_LASTEVENT);
    for (int i = 0; i < taken; ++i) handle(events[i]);
    return taken > 0;
}

void keep_event_modifiers(const SDL_Event& event) {
    if (event.type != SDL_KEYDOWN && event.type != SDL_KEYUP) return;
    const Uint16 mod = event.key.keysym.mod;
    ImGuiIO& io = ImGui::GetIO();
    io.KeyShift = (mod & KMOD_SHIFT) != 0;
    io.KeyCtrl = (mod & KMOD_CTRL) != 0;
    io.KeyAlt = (mod & KMOD_ALT) != 0;
    io.KeySuper = (mod & KMOD_GUI) != 0;
}

}  // namespace pelter
