// One deploy to several targets at once: each folder walked once, one deploy
// per target on a thread of its own (its own connection, record, retries,
// --changed choice, --dry-run plan or --verify read-back), its log lines
// marked with the target's name, then the summary of all of them. A target
// that is slow or down holds up only its own row.
#pragma once

#include "apps/pelter/arguments.hpp"
#include "engine/events.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace pelter {

struct TargetDeploy {
    std::string name;
    JobRequest settings;  // with the skin, the folder and the password
};

// The exit status of the whole run (see target_summary.hpp).
int run_target_deploys(const Arguments& args, const std::vector<TargetDeploy>& targets, std::FILE* out = stdout,
                       std::FILE* log = stderr);

}  // namespace pelter
