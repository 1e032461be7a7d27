// What a transfer asked to stop still does with the requests it has in
// flight: it sends nothing more and waits a short while for their answers;
// whatever is not answered by then stays unconfirmed, and the connection is
// closed, so that a slow or silent server cannot hold the stop up.
#pragma once

#include "pelter/session.hpp"

#include <chrono>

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

}  // namespace pelter
