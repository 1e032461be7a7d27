// What `pelter targets` prints: the targets of the files as written there,
// before any option or environment variable has a say.
#pragma once

#include "config/targets_file.hpp"

#include <string>

namespace pelter {

// One line a target, "NAME SERVER PORT USER TLS SKIN FOLDER" between tabs
// ("-" for what the target leaves out); with `names_only` just the names
// (for shell completion); with `json` one object holding the first file's
// name, the targets, and the names of all files read.
std::string format_target_list(const KnownTargets& known, bool names_only, bool json);

}  // namespace pelter
