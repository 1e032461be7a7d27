// The pull job: every file of a skin read from the server and written below a
// local folder, each as write_pulled_file writes it, on a worker thread of its own.
#pragma once

#include "channel.hpp"
#include "events.hpp"

#include <string>

namespace pelter {

// Creates `dir` when missing, connects, lists the skin's files and writes each
// below `dir`. One file that fails does not stop the others; a failure before
// the first file ends the pull with Failed, any other with Done.
void run_pull_job(Sender<PullEvent> events, ConnectionSettings settings, std::string dir);

}  // namespace pelter
