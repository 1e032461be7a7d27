// Writing the files of a skin into a local folder. Names come from the server
// and are not trusted: each must stay inside the folder, lexically and on disk
// (no symbolic link inside the folder is followed), and every file is written
// to a temporary name first and then renamed, so no half-written file is left.
#pragma once

#include "events.hpp"
#include "output.hpp"
#include "progress.hpp"
#include "pull_folder.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelter {

// Connects, lists the skin's files and writes each below `dir`; one file that
// fails does not stop the others. A failure before the first file is the error.
std::expected<PullResult, std::string> pull_skin(const ConnectionSettings& settings, const std::string& dir,
                                                 Progress& progress);

}  // namespace pelter
