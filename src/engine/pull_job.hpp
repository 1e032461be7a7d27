// The pull job: every file of a skin read from the server and written below a
// local folder, each as its reply arrives, into a temporary file put in
// place once the reply has come whole and good (so memory does not grow with
// the file); it runs on the caller's thread and reports to the sink it is
// given.
#pragma once

#include "runtime/event_sink.hpp"
#include "engine/events.hpp"
#include "local/pull.hpp"

#include <stop_token>
#include <string>
#include <vector>

namespace pelter {

// What a pull is asked to do: the job's request (server, account, skin,
// requests in flight, retries), the folder to write into and how, and which
// of the skin's files (empty: all of them).
struct PullRequest {
    JobRequest job;
    std::string dir;
    PullRule rule{};
    // Names of the skin's files; one the server no longer lists counts as
    // not written. The window pulls again just the files a pull kept.
    std::vector<std::string> only{};
};

// Creates `dir` when missing, connects, lists the skin's files and writes each
// below `dir` as `rule` says: a local file that differs from the server's is
// kept (a Kept event) unless the rule forces it; a dry run writes nothing and
// reports what it would do. One file that fails does not stop the others; a
// failure before the first file ends the pull with Failed, any other with Done.
// Asked to stop through `stop`, it then reads no more files, waits
// STOP_GRACE at most for the replies in flight, closes the connection and
// ends with Stopped.
void run_pull(const PullRequest& request, const EventSink<PullEvent>& events, std::stop_token stop = {});

}  // namespace pelter
