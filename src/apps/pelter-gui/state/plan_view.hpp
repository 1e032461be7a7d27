// What the window keeps for Preview, Deploy changes / Deploy all, the
// question before a deploy into a skin that came from elsewhere, and Verify.
#pragma once

#include "apps/pelter-gui/state/plan_table.hpp"
#include "engine/events.hpp"
#include "runtime/job_owner.hpp"

#include <optional>
#include <string>

namespace pelter {

// A deploy as asked for, its form checked: it waits for its plan, or for the
// answer to its question, and then runs as it was asked, whatever the form
// holds by then.
struct HeldDeploy {
    JobRequest settings;
    bool changed_only = false;
};

struct PlanView {
    std::optional<PlanTable> table;    // the last plan or comparison made
    std::optional<std::string> error;  // why the last one could not be made
    bool planning = false;             // a Preview runs
    bool verifying = false;            // a Verify runs
    std::optional<JobId> check_job;    // the Preview or Verify running, for its Stop
    std::string progress;              // "Comparing 3/40" while a Verify reads
    // The skin and folder the running Preview plans, for the table's title.
    std::string previewed_skin;
    std::string previewed_folder;
    // The deploy whose plan runs now (the deploy counts as busy meanwhile).
    std::optional<HeldDeploy> planned_deploy;
    // The deploy that waits for Continue or Cancel, and its question.
    std::optional<HeldDeploy> asked_deploy;
    std::string question;
};

}  // namespace pelter
