// Several targets deployed at once from the window: one row per target of
// the targets file, ticked or not; the ticked ones deployed together (the
// folder walked once, each target on its own connection), each row with its
// own bar, counts, outcome and Stop; the status line sums them as the
// terminal program's exit status does.
#pragma once

#include "engine/events.hpp"
#include "engine/fan_out.hpp"
#include "runtime/job_owner.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace pelter {

struct PelterApp;
enum class DeployOutcome;

struct TargetRow {
    std::string name;
    std::string address;  // "10.0.0.5:11024 (TLS)"
    std::string skin;     // the target's own skin and folder, else the form's
    std::string folder;
    bool ticked = false;
    // The row's deploy: files and bytes of all and of those stored.
    std::uint64_t total = 0;
    std::uint64_t stored = 0;
    std::uint64_t bytes_total = 0;
    std::uint64_t bytes_stored = 0;
    bool running = false;
    bool stop_asked = false;
    std::optional<std::string> result;  // "success", "completed with 1 errors", "failed: ...", "stopped"
    std::optional<DeployOutcome> outcome;
    std::optional<TargetResult> summed;  // how it counts in the status line
};

struct TargetDeploys {
    std::vector<TargetRow> rows;
    bool busy = false;
    std::optional<JobId> job;
    // The rows of the running deploy in the order of its requests, and a
    // stop of its own for each.
    std::vector<std::size_t> request_rows;
    std::vector<std::shared_ptr<std::stop_source>> stops;
    std::optional<std::string> status;  // the sum of the rows' outcomes
    std::optional<DeployOutcome> outcome;
};

// The rows for the targets read, the ticks kept by name; nothing while a
// deploy runs. The skin and folder follow the form's for the targets that
// name none.
void refresh_target_rows(PelterApp& app);

// Deploys every ticked row at once. A target whose settings or password
// cannot be had starts nothing: the log says which and why.
void start_ticked_deploys(PelterApp& app);
// Stops one row (its index), or every row.
void stop_target_row(PelterApp& app, std::size_t row);
void stop_target_deploys(PelterApp& app);

// One event of a row: its log line (marked "NAME: "), its counts, its end;
// after the last row's end the summed status.
void apply_target_event(PelterApp& app, TargetEvent<RecordedDeployEvent> event);
std::size_t drain_targets_channel(PelterApp& app);

// "all 2 targets succeeded", "all 2 targets failed", or "mixed: 1
// succeeded, 1 completed with errors" (the counts that are not 0, then
// those stopped), and the outcome that colours it.
struct SummedStatus {
    std::string text;
    DeployOutcome outcome;
};
SummedStatus summed_status(const std::vector<TargetRow>& rows);

}  // namespace pelter
