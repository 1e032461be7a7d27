// Reading a skin back and comparing it with a folder: the verify command,
// and the read-back of a deploy --verify.
#pragma once

#include "engine/events.hpp"
#include "apps/pelter/progress.hpp"
#include "engine/verify_files.hpp"

#include <expected>
#include <functional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace pelter {

struct VerifyReport {
    std::string skin;
    std::string dir;
    VerifyCounts counts{};
    std::vector<VerifyProblem> problems{};  // in the order found
};

// Whether the server holds exactly what the folder holds: no file differs,
// is missing or failed, and (when `strict`) none is on the server only; a
// stopped comparison never passed.
bool verify_passed(const VerifyCounts& counts, bool strict);

// Connects, lists the skin's files, walks `dir` and compares each file (only
// those named in `only`, when given, and then no server-only files are
// sought); each problem goes to `on_problem` as it is found. A failure before
// the first file is compared is the error. A stop through `stop` ends the
// comparison as verify_skin_files says, its counts marked stopped.
std::expected<VerifyReport, Error> verify_skin(const JobRequest& settings, const std::string& dir,
                                                     Progress& progress,
                                                     const std::function<void(const VerifyProblem&)>& on_problem,
                                                     const std::set<std::string>* only = nullptr,
                                                     const std::stop_token& stop = {});

}  // namespace pelter
