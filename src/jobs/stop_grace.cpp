/*
 * Puts one shared end time on a stopping transfer: each reply wait is cut to what remains of it,
 * and giving up marks the session broken before shutting its socket down.
 */
#include "stop_grace.hpp"

#include <sys/socket.h>

namespace pelter {

std::chrono::steady_clock::time_point stop_grace_end() { return std::chrono::steady_clock::now() + STOP_GRACE; }

bool wait_until_grace_end(Session& session, std::chrono::steady_clock::time_point end) {
    // The cast drops fractions, so 0.9 ms left counts as nothing left.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // A receive time-out of zero would mean no time-out at all.
    if (left < std::chrono::milliseconds{1}) return false;
    session.limits.receive = left;
    return true;
}

void give_up_connection(Session& session) {
    // A session that already failed keeps its first cause.
    if (!session.broken)
        session.broken = SessionFailure{SessionFailure::Cause::ConnectionLost,
                                        make_error(ErrorKind::Transport, "the transfer was stopped")};
    if (session.fd() >= 0) ::shutdown(session.fd(), SHUT_RDWR);
}

}  // namespace pelter
