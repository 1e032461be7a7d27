// The lines and the result of a deploy --dry-run: the connect and listing
// lines as they come, the record's warnings once the plan has ended, then
// the plan.
#pragma once

#include "apps/pelter/commands.hpp"
#include "engine/plan_job.hpp"

#include <optional>
#include <string>
#include <vector>

namespace pelter {

struct PlanPrinter {
    std::vector<std::string> warnings{};
    std::optional<PlanResult> planned{};
    std::optional<Error> failure{};

    void print(CommandContext& context, const PlanEvent& event);
    // The warnings and the plan (or the failure) written; the exit status.
    int finish(CommandContext& context);
};

}  // namespace pelter
