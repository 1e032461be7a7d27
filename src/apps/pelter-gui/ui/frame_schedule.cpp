#include "apps/pelter-gui/ui/frame_schedule.hpp"

#include <algorithm>

namespace pelter::ui {

void FrameSchedule::request_at(Clock::time_point when) {
    if (!next || when < *next) next = when;
}

void FrameSchedule::request(FrameRequests requests, Clock::time_point now) {
    if (requests.now) request_at(now);
    if (requests.within_50ms) request_at(now + std::chrono::milliseconds(BUSY_REDRAW_MS));
}

int FrameSchedule::wait_ms(Clock::time_point now) const {
    if (!next) return -1;
    if (*next <= now) return 0;
    // Rounded up, so that the wait never ends just before the frame is due.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now);
    return static_cast<int>(std::min<std::chrono::milliseconds::rep>(wait.count(), 1'000'000));
}

}  // namespace pelter::ui
