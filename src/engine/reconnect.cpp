/*
 * Brings a broken session back by logging in again, with a longer pause before each try. The count
 * of tries lives in the object, so a second break in the same job goes on from the longer pause.
 * Pauses are slept in short pieces, with the stop token looked at between them.
 */
#include "engine/reconnect.hpp"

#include "engine/job_session.hpp"

#include <algorithm>
#include <thread>

namespace pelter {
namespace {

// The first wait before connecting again; each later one is twice the last.
constexpr std::chrono::milliseconds FIRST_RECONNECT_DELAY{500};
constexpr std::chrono::milliseconds STOP_CHECK_INTERVAL{50};

// Waits `delay` unless a stop comes first; whether it waited it out.
bool wait_unless_stopped(std::chrono::milliseconds delay, const std::stop_token& stop) {
    const auto until = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < until) {
        if (stop.stop_requested()) return false;
        std::this_thread::sleep_for(std::min(STOP_CHECK_INTERVAL, delay));
    }
    return !stop.stop_requested();
}

}  // namespace

std::chrono::milliseconds reconnect_delay(unsigned attempt, std::chrono::milliseconds longest) {
    auto delay = FIRST_RECONNECT_DELAY;
    // Attempt 3 doubles twice, to 2000 ms; attempt 7 reaches 32000 and is cut to 30000 by the
    // default limit. Ending the doubling there keeps a large attempt number from overflowing.
    for (unsigned i = 1; i < attempt && delay < longest; ++i) delay *= 2;
    return std::min(delay, longest);
}

std::optional<Session> Reconnects::reconnect(Error& error, const std::stop_token& stop,
                                             const std::function<void(const ReconnectAttempt&)>& attempting) {
    while (left()) {
        // Counted before the wait, so an attempt cut short by a stop is used up too.
        const unsigned attempt = ++made_;
        const auto delay = reconnect_delay(attempt);
        attempting({error, delay, attempt, settings_.retries});
        if (!wait_unless_stopped(delay, stop)) return std::nullopt;
        auto fresh = open_logged_in_session(settings_);
        if (fresh) return std::move(*fresh);
        error = std::move(fresh.error());
    }
    return std::nullopt;
}

}  // namespace pelter
