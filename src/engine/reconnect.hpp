// Connecting again after a connection broke in the middle of a job: each job
// may do so `JobRequest::retries` times in all, after a back-off of
// 0.5 s, then 1 s, 2 s and so on, and goes on with what the broken
// connection had left unanswered.
#pragma once

#include "engine/events.hpp"
#include "pelter/error.hpp"
#include "pelter/session.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

namespace pelter {

// One reconnect about to be made: after `delay`, attempt `attempt` of the
// `of` the job may make, because of `error`.
struct ReconnectAttempt {
    Error error;
    std::chrono::milliseconds delay{0};
    unsigned attempt = 0;
    unsigned of = 0;
};

// Who hears of a job's reconnects: each attempt before its back-off, and
// the one that worked. Either may be absent.
struct ReconnectReports {
    std::function<void(const ReconnectAttempt&)> reconnecting{};
    std::function<void()> reconnected{};
};

// The longest wait between two reconnects of a deploy, pull or verify.
inline constexpr std::chrono::milliseconds LONGEST_RECONNECT_DELAY{30'000};

// The wait before reconnect `attempt` (1-based): 0.5 s, then twice the last,
// at most `longest`.
std::chrono::milliseconds reconnect_delay(unsigned attempt,
                                          std::chrono::milliseconds longest = LONGEST_RECONNECT_DELAY);

class Reconnects {
public:
    explicit Reconnects(const JobRequest& settings) : settings_(settings) {}

    // Whether the job may still connect again.
    bool left() const noexcept { return made_ < settings_.retries; }

    // After `error` broke the connection: waits the back-off, then connects
    // and logs in, until that works or no attempt is left or a stop came.
    // `attempting` hears of each attempt before its wait. The new session, or
    // none (the last error then in `error`).
    std::optional<Session> reconnect(Error& error, const std::stop_token& stop,
                                     const std::function<void(const ReconnectAttempt&)>& attempting);

private:
    const JobRequest& settings_;
    unsigned made_ = 0;
};

}  // namespace pelter
