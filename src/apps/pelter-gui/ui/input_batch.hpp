// Where a frame's batch of input events ends. Dear ImGui 1.86 keeps a single
// down/up state per key per frame, applies a frame's text before its key
// presses, acts on one editing press per frame, and reads the modifiers once
// per frame: input fed to it all at once (auto-typing, a burst after a busy
// frame) loses presses and reorders text and edits. So a frame takes events
// only as far as the toolkit can still see each of them as it happened; the
// rest wait in the queue for the next frame, which comes at once.
#pragma once

#include <cstddef>
#include <span>

namespace pelter::ui {

enum class InputKind { Text, KeyDown, KeyUp, Other };

// What the batching needs to know of one event.
struct InputEvent {
    InputKind kind = InputKind::Other;
    int key = 0;            // KeyDown, KeyUp: which key
    bool modifier = false;  // KeyDown, KeyUp: Shift, Ctrl, Alt or Super
    // KeyDown: the press does something by itself (Backspace, an arrow,
    // Enter, a Ctrl chord). A plain character key's press does nothing: its
    // text event types the character.
    bool acts = false;
    // KeyDown: a press of a key that is still down. SDL drops the release
    // between two presses that come too close together, taking them for a
    // held key's repeat; the toolkit sees such a press only after a frame in
    // which the key is up.
    bool again = false;
};

// How many events from the front of the queue this frame takes; at least
// one when there are any. The batch ends before
// - an event of a key that already went down or up in it (its first change
//   would be lost),
// - text after a press that acts (the toolkit would type the text first),
// - a second press that acts (the toolkit acts on one), and any press
//   again that acts (its frame must follow one in which the key is up),
// - a modifier's change after text or after a press that acts (the toolkit
//   would read the text or the press with the later modifiers).
std::size_t frame_batch_length(std::span<const InputEvent> events);

}  // namespace pelter::ui
