// The part of a deploy from the command line that the window's lacks: the
// plan shown instead of a deploy (--dry-run). The record and the choice of
// only the files that changed are kept_record's.
#pragma once

#include "engine/deploy_plan.hpp"
#include "engine/events.hpp"
#include "engine/kept_record.hpp"
#include "apps/pelter/progress.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelter {

// The plan of a deploy of `settings.source_dir`: connects, logs in and reads
// the skin's list (none when the skin does not exist yet); stores nothing and
// writes no record. Warnings of the record are added to `warnings`.
struct PlanResult {
    DeployPlan plan;
    bool skin_exists = false;
};
std::expected<PlanResult, Error> plan_deploy(const JobRequest& settings, bool changed_only,
                                                   Progress& progress, std::vector<std::string>& warnings);

}  // namespace pelter
