// What a transfer asked to stop still does with the requests it has in
// flight: it sends nothing more and waits a short while for their answers;
// whatever is not answered by then stays unconfirmed, and the connection is
// closed, so that a slow or silent server cannot hold the stop up.
#pragma once

#include "pelter/session.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace pelter {

// How long a stopped transfer waits, in all, for the answers still due.
inline constexpr std::chrono::milliseconds STOP_GRACE{2000};

// The end of a stopped transfer's wait, when the stop is seen now.
std::chrono::steady_clock::time_point stop_grace_end();

// Bounds the session's next reply wait to what is left until `end`;
// false when nothing is left (the session is then left as it was).
bool wait_until_grace_end(Session& session, std::chrono::steady_clock::time_point end);

// Ends a stopped transfer's use of its connection: the server sees it closed
// at once, and the answers still on their way are never read as the replies
// of later requests (every later send and receive fails).
void give_up_connection(Session& session);

// A stopped transfer's bound on a wait that began before the stop (a reply
// from a server gone silent, a send it does not take): when the transfer
// still runs STOP_GRACE after the stop was asked, its connection is shut
// down, and the wait ends at once with a broken connection.
class StopWatchdog {
public:
    StopWatchdog(Session& session, std::stop_token stop);
    StopWatchdog(const StopWatchdog&) = delete;
    StopWatchdog& operator=(const StopWatchdog&) = delete;
    ~StopWatchdog();  // the transfer is over: the connection is left alone

    // Held while the session is replaced (a reconnect), so that the
    // watchdog never reads it half moved.
    std::unique_lock<std::mutex> hold() { return std::unique_lock(mutex_); }

private:
    void watch(std::stop_token stop);

    Session& session_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    bool ended_ = false;
    std::jthread thread_;
};

}  // namespace pelter
