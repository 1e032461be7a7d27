/*
 * Turns a deploy's plan or a verify report into the same kind of table, and words the question
 * asked before files on the server are overwritten. Both builders map the engine's entries to rows
 * and hand them to one shared function, which counts them per kind and starts with no filter. A
 * filter removes no rows: it only rebuilds a list of row indexes, so the totals go on counting the
 * whole table while one kind is shown.
 */
#include "apps/pelter-gui/state/plan_table.hpp"

#include <algorithm>
#include <utility>

namespace pelter {
namespace {

// The totals of the rows' kinds, ordered by rank.
std::vector<KindTotal> totals_of(const std::vector<PlanRow>& rows) {
    std::vector<KindTotal> totals;
    for (const PlanRow& row : rows) {
        // The rank comes from the first row of a kind, so rows of one kind must carry the same
        // rank. Rows "new", "changed", "new" give "new" 2 and "changed" 1.
        auto found = std::ranges::find(totals, row.kind, &KindTotal::kind);
        if (found == totals.end()) {
            totals.push_back({row.kind, row.rank, 0});
            // push_back may have moved the elements, which invalidates the old iterator.
            found = totals.end() - 1;
        }
        ++found->files;
    }
    std::ranges::stable_sort(totals, {}, &KindTotal::rank);
    return totals;
}

PlanTable table_of(std::string title, std::vector<PlanRow> rows, std::string summary) {
    PlanTable table;
    table.title = std::move(title);
    table.rows = std::move(rows);
    table.summary = std::move(summary);
    // Counted from the table's rows, because the parameter has been moved from by now.
    table.totals = totals_of(table.rows);
    set_plan_filter(table, std::nullopt);
    return table;
}

std::string files_text(std::uint64_t count) { return std::to_string(count) + (count == 1 ? " file" : " files"); }

// As in the plan, the folder's size; the server's for a file only it has.
std::optional<std::uint64_t> shown_size(const VerifyProblem& problem) {
    switch (problem.kind) {
        case VerifyProblem::Kind::Differs:
        case VerifyProblem::Kind::Missing: return problem.local_size;
        case VerifyProblem::Kind::ServerOnly: return problem.server_size;
        case VerifyProblem::Kind::Failed: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

PlanTable plan_table(const PlanResult& result, const std::string& skin, const std::string& folder) {
    std::vector<PlanRow> rows;
    rows.reserve(result.plan.files.size());
    for (const PlannedFile& file : result.plan.files) {
        // Excluded and skipped entries are not read: no size is known for them.
        const bool sized = file.item.has_value() || file.kind == PlanKind::ServerOnly;
        // The enum's numeric value is the rank, so the totals follow the order of PlanKind's
        // values.
        rows.push_back({std::string(plan_kind_word(file.kind)), static_cast<int>(file.kind), file.name,
                        sized ? std::optional(file.size) : std::nullopt, file.reason});
    }
    const std::uint64_t uploads = count_uploads(result.plan);
    std::string summary = files_text(uploads) +
                          (result.plan.changed_only ? " to upload with Deploy changes" : " to upload with Deploy all");
    if (!result.skin_exists) summary += "; the skin is not on the server yet";
    return table_of("Plan: '" + skin + "' from " + folder, std::move(rows), std::move(summary));
}

PlanTable verify_table(const VerifyReport& report) {
    std::vector<PlanRow> rows;
    rows.reserve(report.problems.size());
    for (const VerifyProblem& problem : report.problems) {
        rows.push_back({std::string(verify_kind_word(problem.kind)), static_cast<int>(problem.kind), problem.name,
                        shown_size(problem), verify_problem_reason(problem)});
    }
    std::ranges::stable_sort(rows, {}, &PlanRow::name);
    return table_of("Verify: '" + report.skin + "' against " + report.dir, std::move(rows),
                    verify_counts_line(report.counts));
}

void set_plan_filter(PlanTable& table, std::optional<std::string> kind) {
    table.filter = std::move(kind);
    // The indexes point into `rows`, so this has to run again after any change to them. A kind
    // that no row has leaves the list empty.
    table.shown.clear();
    for (std::size_t i = 0; i < table.rows.size(); ++i)
        if (!table.filter || table.rows[i].kind == *table.filter) table.shown.push_back(i);
}

OverwriteCounts overwrite_counts(const DeployPlan& plan) {
    OverwriteCounts counts;
    for (const PlannedFile& file : plan.files) {
        // A file that is not uploaded counts on neither side.
        if (!file.upload) continue;
        ++(file.on_server ? counts.overwritten : counts.added);
    }
    return counts;
}

std::string overwrite_question(const std::string& skin, OverwriteCounts counts) {
    return "Deploy into the existing skin '" + skin + "': " + files_text(counts.overwritten) + " overwritten, " +
           std::to_string(counts.added) + " new. Continue?";
}

}  // namespace pelter
