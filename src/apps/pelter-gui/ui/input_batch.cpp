/*
 * Counts how many queued events one frame may take. frame_batch_length() walks the queue from the
 * front, asks the Batch whether the next event would clash with those already taken, and stops at
 * the first that does. For text, an acting Backspace press and more text it returns 2, as the
 * second text follows a press that acts.
 */
#include "apps/pelter-gui/ui/input_batch.hpp"

#include <algorithm>
#include <vector>

namespace pelter::ui {
namespace {

struct Batch {
    std::vector<int> changed_keys;
    bool has_text = false;
    bool has_acting_press = false;

    bool ends_before(const InputEvent& event) const {
        switch (event.kind) {
            case InputKind::Text: return has_acting_press;
            case InputKind::KeyDown:
            case InputKind::KeyUp:
                if (std::find(changed_keys.begin(), changed_keys.end(), event.key) != changed_keys.end()) return true;
                if (event.modifier && (has_text || has_acting_press)) return true;
                return event.kind == InputKind::KeyDown && event.acts && (has_acting_press || event.again);
            case InputKind::Other: return false;
        }
        return false;
    }

    void add(const InputEvent& event) {
        if (event.kind == InputKind::Text) has_text = true;
        if (event.kind == InputKind::KeyDown || event.kind == InputKind::KeyUp) changed_keys.push_back(event.key);
        if (event.kind == InputKind::KeyDown && event.acts) has_acting_press = true;
    }
};

}  // namespace

std::size_t frame_batch_length(std::span<const InputEvent> events) {
    Batch batch;
    std::size_t length = 0;
    for (const InputEvent& event : events) {
        // The first event is taken unasked: a repeated acting press, which ends_before() puts off,
        // would otherwise block the queue for good.
        if (length > 0 && batch.ends_before(event)) break;
        batch.add(event);
        ++length;
    }
    return length;
}

}  // namespace pelter::ui
