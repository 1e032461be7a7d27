// The rows the plan view shows: a deploy's plan or a comparison's problems,
// one row per file with its kind, and the totals per kind, which are also
// the view's filter. The kinds come from the engine's words for them, so a
// kind the engine adds shows without a change here.
#pragma once

#include "engine/deploy_plan.hpp"
#include "engine/plan_job.hpp"
#include "engine/verify_job.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelter {

struct PlanRow {
    std::string kind;  // the engine's word: "new", "changed", "differs"...
    int rank = 0;      // the kind's place in the totals
    std::string name;
    std::optional<std::uint64_t> size;  // none where no size is known
    std::string reason;
};

struct KindTotal {
    std::string kind;
    int rank = 0;
    std::uint64_t files = 0;
};

struct PlanTable {
    std::string title;  // what was compared with what
    std::vector<PlanRow> rows;
    std::vector<KindTotal> totals;      // by rank, only the kinds present
    std::string summary;                // a line under the totals; may be empty
    std::optional<std::string> filter;  // the kind shown alone; none: all
    std::vector<std::size_t> shown;     // the rows the filter lets through, in order
};

// The plan of a deploy of `folder` into `skin`, one row per file.
PlanTable plan_table(const PlanResult& result, const std::string& skin, const std::string& folder);

// The problems a comparison found, one row per file; the counts under them.
PlanTable verify_table(const VerifyReport& report);

// Shows only the rows of `kind` (none: all of them).
void set_plan_filter(PlanTable& table, std::optional<std::string> kind);

// The files a deploy of this plan would overwrite on the server and those it
// would add there.
struct OverwriteCounts {
    std::uint64_t overwritten = 0;
    std::uint64_t added = 0;
};
OverwriteCounts overwrite_counts(const DeployPlan& plan);

// "Deploy into the existing skin 'big': 37 files overwritten, 3 new. Continue?"
std::string overwrite_question(const std::string& skin, OverwriteCounts counts);

}  // namespace pelter
