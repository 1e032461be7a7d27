// pelter watch SKIN DIR: the watching job in a terminal, until Ctrl-C.
#pragma once

#include "apps/pelter/commands.hpp"

#include <chrono>

namespace pelter {

// One line per batch on standard output (a JSON object with --json), the
// other lines on standard error. Exit 0 after Ctrl-C or SIGTERM, 1 when the
// watch cannot go on (the server refuses the first deploy, the folder is
// removed or renamed).
int run_watch(CommandContext& context, std::chrono::milliseconds debounce);

}  // namespace pelter
