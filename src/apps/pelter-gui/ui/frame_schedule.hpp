// When the window loop draws its next frame: at once, within a delay, or
// only when input arrives. The loop waits for events until then.
#pragma once

#include "apps/pelter-gui/ui/frame_update.hpp"

#include <chrono>
#include <optional>

namespace pelter::ui {

struct FrameSchedule {
    using Clock = std::chrono::steady_clock;

    std::optional<Clock::time_point> next;  // absent: wait for input only

    void request_at(Clock::time_point when);
    void request(FrameRequests requests, Clock::time_point now);
    bool due(Clock::time_point now) const { return next && *next <= now; }
    // Milliseconds to wait for events: -1 waits for input only, 0 not at all.
    int wait_ms(Clock::time_point now) const;
    void frame_drawn() { next.reset(); }
};

}  // namespace pelter::ui
