// The pull job: every file of a skin read from the server and written below a
// local folder, each as write_pulled_file writes it, on a worker thread of its own.
#pragma once

#include "runtime/event_sink.hpp"
#include "engine/events.hpp"
#include "local/pull.hpp"

#include <stop_token>
#include <string>

namespace pelter {

// Creates `dir` when missing, connects, lists the skin's files and writes each
// below `dir` as `rule` says: a local file that differs from the server's is
// kept (a Kept event) unless the rule forces it; a dry run writes nothing and
// reports what it would do. One file that fails does not stop the others; a
// failure before the first file ends the pull with Failed, any other with Done.
void run_pull_job(EventSink<PullEvent> events, JobRequest settings, std::string dir, PullRule rule);
// The same, asked to stop through `stop`: it then reads no more files, waits
// STOP_GRACE at most for the replies in flight, closes the connection and
// ends with Stopped.
void run_stoppable_pull_job(EventSink<PullEvent> events, JobRequest settings, std::string dir, PullRule rule,
                            std::stop_token stop);

}  // namespace pelter
