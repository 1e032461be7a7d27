/*
 * Limits how long a stopped transfer can hang on its connection, from two sides. The transfer's
 * own thread shortens its receive time-out to the time left, while a watchdog thread shuts the
 * socket down when an earlier wait outlasts the grace. Both use the same session, so replacing it
 * needs the watchdog's mutex.
 */
#include "engine/stop_grace.hpp"

#include <sys/socket.h>

namespace pelter {

std::chrono::steady_clock::time_point stop_grace_end() { return std::chrono::steady_clock::now() + STOP_GRACE; }

bool wait_until_grace_end(Session& session, std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // A receive time-out of zero would mean no time-out at all.
    if (left < std::chrono::milliseconds{1}) return false;
    session.limits.receive = left;
    return true;
}

StopWatchdog::StopWatchdog(Session& session, std::stop_token stop) : session_(session) {
    // A transfer that cannot be stopped needs no watch.
    if (stop.stop_possible()) thread_ = std::jthread([this, stop = std::move(stop)] { watch(stop); });
}

StopWatchdog::~StopWatchdog() {
    {
        // Set under the mutex, so that watch() cannot miss it between its check and its sleep.
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    wake_.notify_all();
}

void StopWatchdog::watch(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    const auto ended = [this] { return ended_; };
    if (wake_.wait(lock, stop, ended)) return;  // ended before any stop
    if (wake_.wait_for(lock, STOP_GRACE, ended)) return;
    // The wait has taken the mutex again, so the session cannot be swapped during this call.
    if (session_.fd() >= 0) ::shutdown(session_.fd(), SHUT_RDWR);
}

void give_up_connection(Session& session) {
    // An earlier failure keeps its own cause.
    if (!session.broken)
        session.broken = SessionFailure{SessionFailure::Cause::ConnectionLost,
                                        make_error(ErrorKind::Transport, "the transfer was stopped")};
    if (session.fd() >= 0) ::shutdown(session.fd(), SHUT_RDWR);
}

}  // namespace pelter
