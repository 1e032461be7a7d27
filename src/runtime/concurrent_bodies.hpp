// Bodies that run at the same time, each on a thread of its own, and the
// caller waits for all of them: the deploy of one folder to several servers.
#pragma once

#include <functional>
#include <vector>

namespace pelter {

using ConcurrentBody = std::function<void()>;

// Runs every body on a thread of its own and returns once all have ended.
// A body must not throw (guard it with call_guarded). Should the system
// refuse a thread, that body runs on the caller's thread once the others
// are started, so that none is left out.
void run_concurrently(const std::vector<ConcurrentBody>& bodies);

}  // namespace pelter
