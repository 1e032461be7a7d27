// What `pelter targets` prints: the targets of the file as written there,
// before any option or environment variable has a say.
#pragma once

#include "targets_file.hpp"

#include <string>

namespace pelter {

// One line a target, "NAME SERVER PORT USER TLS SKIN FOLDER" between tabs
// ("-" for what the target leaves out); with `names_only` just the names
// (for shell completion); with `json` one object holding the file's name
// and its targets.
std::string format_target_list(const TargetsFile& file, bool names_only, bool json);

}  // namespace pelter
