// The end of a deploy to several targets: a table with one row per target,
// or with --json one object a line per target, and the exit status of the
// whole run.
#pragma once

#include "apps/pelter/commands.hpp"

#include <string>
#include <vector>

namespace pelter {

struct TargetOutcome {
    std::string name;
    std::string address;       // where it connected: "127.0.0.1:4000 (TLS)"
    int status = EXIT_FAILED;  // the target's own exit status
    DeployEnd deploy;
    std::string output;  // the target's result as a deploy alone would write it to standard output
};

// 0 when every target succeeded, 1 when every one failed, 2 otherwise: some
// completed with errors, or some failed while others succeeded.
int combined_status(const std::vector<TargetOutcome>& outcomes);

// "TARGET  ADDRESS  UPLOADED  BYTES  ERRORS  RESULT", one row per target, columns
// aligned; a failed target's counts are "-" and its result "failed: ERROR".
std::string format_target_table(const std::vector<TargetOutcome>& outcomes);

// {"target":NAME,"address":ADDRESS,"exit":STATUS,"error":TEXT or null,"result":the deploy's own
// JSON object or null}, one a line.
std::string format_target_json(const std::vector<TargetOutcome>& outcomes);

}  // namespace pelter
