/*
 * Deploys to several targets in one job and follows each of them in its own row. Starting builds a
 * request for every ticked row and launches the job only if none was refused. `request_rows` then
 * maps a request's position to its row, and events from the channel carry that position. Once no
 * row of the run is still running, the outcomes are summed and the busy flag falls. The rows must
 * keep their places until then, so a refresh does nothing while busy.
 */
#include "apps/pelter-gui/state/target_rows.hpp"

#include "apps/pelter-gui/state/app_state.hpp"
#include "text/event_text.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace pelter {
namespace {

// Returns a reference into the target or the app, so a caller that keeps the text has to copy it,
// as the refresh does into the row.
const std::string& skin_for(const WindowTarget& target, const PelterApp& app) {
    return target.chosen.skin.empty() ? app.skin_name : target.chosen.skin;
}

const std::string& folder_for(const WindowTarget& target, const PelterApp& app) {
    return target.chosen.folder.empty() ? app.source_dir : target.chosen.folder;
}

// The request of one ticked row, or why it cannot go.
std::expected<RecordedDeployRequest, std::string> row_request(const PelterApp& app, const TargetRow& row) {
    // The row holds only what the window shows; server, user and the password's source come from
    // the target of the same name.
    const WindowTarget* target = find_window_target(app, row.name);
    if (target == nullptr) return std::unexpected(std::string("no longer in the targets file"));
    if (target->unusable) return std::unexpected(*target->unusable);
    if (row.skin.empty()) return std::unexpected(std::string("skin name is required"));
    std::error_code error;  // a path that cannot be examined is not a directory
    if (!std::filesystem::is_directory(row.folder, error)) return std::unexpected("not a directory: " + row.folder);
    // The form's typed password only for the target the form has chosen.
    const std::optional<std::string> typed = app.chosen_target == row.name ? std::optional(app.password) : std::nullopt;
    auto password = window_target_password(*target, app.environment_password, typed);
    if (!password) return std::unexpected(password.error());
    const ChosenSettings& chosen = target->chosen;
    JobRequest job{.skin_name = row.skin,
                   .source_dir = row.folder,
                   .server = chosen.server,
                   .user = chosen.user,
                   .password = std::move(*password),
                   .port = chosen.port,
                   .tls = chosen.tls};
    job.ca_file = chosen.ca_file.value_or("");
    return RecordedDeployRequest{.job = std::move(job)};
}

// Resets what belongs to one run. The name, address, skin, folder and tick stay, so the same row
// can be started again.
void clear_row_run(TargetRow& row) {
    row.total = row.stored = row.bytes_total = row.bytes_stored = 0;
    row.running = false;
    row.stop_asked = false;
    row.result.reset();
    row.outcome.reset();
    row.summed.reset();
}

// Sets the outcome together with clearing `running`: the finish check looks only at `running`, and
// the sum passes over a row that lacks an outcome.
void end_row(TargetRow& row, std::string result, DeployOutcome outcome, TargetResult summed) {
    row.running = false;
    row.result = std::move(result);
    row.outcome = outcome;
    row.summed = summed;
}

void end_row_of_deploy(TargetRow& row, const DeployEvent& event) {
    // Only Done, Failed and Stopped end a row; other events leave it running. Done with 0 errors
    // is a success, while Done with 1 error counts as Partial in the sum.
    if (const auto* done = std::get_if<DeployEvent::Done>(&event.value)) {
        end_row(row, deploy_status(*done),
                done->errors == 0 ? DeployOutcome::Success : DeployOutcome::CompletedWithErrors,
                done->errors == 0 ? TargetResult::Succeeded : TargetResult::Partial);
    } else if (const auto* failed = std::get_if<DeployEvent::Failed>(&event.value)) {
        end_row(row, deploy_status(*failed), DeployOutcome::Failed, TargetResult::Failed);
    } else if (std::holds_alternative<DeployEvent::Stopped>(event.value)) {
        // Not all of it went: neither a success nor a failure of the target.
        end_row(row, deploy_status(DeployEvent::Stopped{}), DeployOutcome::Stopped, TargetResult::Partial);
    }
}

void count_deploy_event(TargetRow& row, const DeployEvent& event) {
    if (const auto* uploading = std::get_if<DeployEvent::Uploading>(&event.value)) {
        row.total = uploading->total;
        row.bytes_total = uploading->bytes_total;
    } else if (const auto* stored = std::get_if<DeployEvent::Stored>(&event.value)) {
        // Uploading sets the totals outright, whereas Stored adds up file by file: two events of
        // 100 and 50 bytes give 2 files and 150 bytes.
        ++row.stored;
        row.bytes_stored += stored->bytes;
    }
    end_row_of_deploy(row, event);
}

// The row's log line for the event, if it has one, without the name.
std::optional<std::string> row_line(const TargetRow& row, const RecordedDeployEvent& event) {
    if (const auto* deploy = std::get_if<RecordedDeployEvent::Deploy>(&event.value))
        return deploy_event_line(deploy->event, row.skin, row.address);
    if (const auto* waiting = std::get_if<RecordedDeployEvent::RecordWaiting>(&event.value)) return waiting->line;
    if (const auto* warning = std::get_if<RecordedDeployEvent::RecordWarning>(&event.value))
        return "warning: " + warning->message;
    if (const auto* failed = std::get_if<RecordedDeployEvent::Failed>(&event.value))
        return "ERROR: " + error_text(failed->error);
    return std::nullopt;
}

// Considers only the rows of this run, so an outcome left in another row by an earlier run neither
// delays the end nor enters the sum.
void finish_if_all_ended(TargetDeploys& deploys) {
    const bool running = std::ranges::any_of(deploys.request_rows,
                                             [&](std::size_t i) { return deploys.rows[i].running; });
    if (running) return;
    deploys.busy = false;
    deploys.job.reset();
    std::vector<TargetRow> ran;
    for (std::size_t i : deploys.request_rows) ran.push_back(deploys.rows[i]);
    const SummedStatus sum = summed_status(ran);
    deploys.status = sum.text;
    deploys.outcome = sum.outcome;
}

}  // namespace

void refresh_target_rows(PelterApp& app) {
    TargetDeploys& deploys = app.target_deploys;
    // `request_rows` holds indexes into the rows, and rebuilding them during a run could send
    // events to the wrong row.
    if (deploys.busy) return;
    std::vector<TargetRow> rows;
    for (const WindowTarget& target : app.targets.targets) {
        TargetRow row;
        auto same = std::ranges::find(deploys.rows, target.target.name, &TargetRow::name);
        // The whole old row is copied, then the fields that depend on the targets file or the form
        // are set anew. A target seen for the first time starts unticked, and the row of a target
        // no longer listed is dropped.
        if (same != deploys.rows.end()) row = *same;  // its tick and its last outcome
        row.name = target.target.name;
        row.address = server_address_text(target.chosen.server, target.chosen.port, target.chosen.tls);
        row.skin = skin_for(target, app);
        row.folder = folder_for(target, app);
        rows.push_back(std::move(row));
    }
    deploys.rows = std::move(rows);
}

void start_ticked_deploys(PelterApp& app) {
    TargetDeploys& deploys = app.target_deploys;
    if (deploys.busy || form_held(app)) return;
    // Brings the rows up to the form's present skin and folder before requests are made from them.
    refresh_target_rows(app);
    app.log.clear();
    deploys.status.reset();
    deploys.outcome.reset();
    std::vector<RecordedDeployRequest> requests;
    std::vector<std::size_t> request_rows;
    std::vector<std::shared_ptr<std::stop_source>> stops;
    bool refused = false;
    // Goes through all ticked rows even after a refusal, so the log names every target that cannot
    // go. With three ticked and one refused, nothing is deployed.
    for (std::size_t i = 0; i < deploys.rows.size(); ++i) {
        TargetRow& row = deploys.rows[i];
        if (!row.ticked) continue;
        auto request = row_request(app, row);
        if (!request) {
            app.log.push_back(form_error_line("target '" + row.name + "': " + request.error()));
            refused = true;
            continue;
        }
        // A stop is added only together with its request and row index, which keeps the three
        // lists in step. If rows 0 and 2 are ticked, position 1 in each list belongs to row 2.
        stops.push_back(std::make_shared<std::stop_source>());
        request->own_stop = stops.back()->get_token();
        requests.push_back(std::move(*request));
        request_rows.push_back(i);
    }
    if (requests.empty() && !refused) app.log.push_back(form_error_line("tick the targets to deploy to"));
    if (refused || requests.empty()) return;
    // Cleared only once the start is certain to be tried, so a refused start leaves the rows' last
    // outcomes in view.
    for (std::size_t i : request_rows) {
        clear_row_run(deploys.rows[i]);
        deploys.rows[i].running = true;
    }
    // In place before the job starts, since its events are matched to rows through this list.
    deploys.request_rows = std::move(request_rows);
    deploys.stops = std::move(stops);
    deploys.busy = true;
    deploys.job = start_target_deploys_job(app, std::move(requests));
    if (!deploys.job) {  // the log says why
        // Without a job no event will come to end these rows, so they are ended here; the finish
        // check then clears the busy flag and sets the status.
        for (std::size_t i : deploys.request_rows)
            end_row(deploys.rows[i], "failed", DeployOutcome::Failed, TargetResult::Failed);
        finish_if_all_ended(deploys);
    }
}

void stop_target_row(PelterApp& app, std::size_t row) {
    TargetDeploys& deploys = app.target_deploys;
    // `row` is an index into the table, but the stops follow the order of the requests, so the
    // position has to be looked up. A row that is not part of the run, or has already ended, is
    // ignored.
    const auto at = std::ranges::find(deploys.request_rows, row);
    if (at == deploys.request_rows.end() || !deploys.rows[row].running) return;
    deploys.stops[static_cast<std::size_t>(at - deploys.request_rows.begin())]->request_stop();
    // This only marks the request to stop; the row counts as running until an event ends it.
    deploys.rows[row].stop_asked = true;
}

void stop_target_deploys(PelterApp& app) {
    TargetDeploys& deploys = app.target_deploys;
    if (!deploys.busy || !deploys.job) return;
    app.jobs.request_stop(*deploys.job);
    for (std::size_t i : deploys.request_rows)
        if (deploys.rows[i].running) deploys.rows[i].stop_asked = true;
}

void apply_target_event(PelterApp& app, TargetEvent<RecordedDeployEvent> tagged) {
    TargetDeploys& deploys = app.target_deploys;
    // Drops an event whose position has no row, as would be the case before the first run, when
    // the list is empty.
    if (tagged.target >= deploys.request_rows.size()) return;
    TargetRow& row = deploys.rows[deploys.request_rows[tagged.target]];
    // The terminal program's mark of a target's lines.
    if (auto line = row_line(row, tagged.event)) app.log.push_back(row.name + ": " + *line);
    // A line is logged even for a row that has ended, but counts and outcome change only while it
    // runs, so the first end stands.
    if (const auto* deploy = std::get_if<RecordedDeployEvent::Deploy>(&tagged.event.value)) {
        if (row.running) count_deploy_event(row, deploy->event);
    } else if (const auto* failed = std::get_if<RecordedDeployEvent::Failed>(&tagged.event.value)) {
        if (row.running)
            end_row(row, "failed: " + error_text(failed->error), DeployOutcome::Failed, TargetResult::Failed);
    }
    // After the last row's end `busy` is false, and a late event does not sum the run again.
    if (deploys.busy) finish_if_all_ended(deploys);
}

std::size_t drain_targets_channel(PelterApp& app) {
    std::size_t applied = 0;
    if (!app.targets_rx) return applied;
    while (auto event = app.targets_rx->try_receive()) {
        apply_target_event(app, std::move(*event));
        ++applied;
    }
    return applied;
}

SummedStatus summed_status(const std::vector<TargetRow>& rows) {
    std::vector<TargetResult> results;
    std::size_t succeeded = 0, with_errors = 0, failed = 0, stopped = 0;
    for (const TargetRow& row : rows) {
        // Rows that have not ended are left out, so the number in "all 2 targets" covers ended
        // rows only.
        if (!row.summed || !row.outcome) continue;
        results.push_back(*row.summed);
        switch (*row.outcome) {
            case DeployOutcome::Success: ++succeeded; break;
            case DeployOutcome::CompletedWithErrors: ++with_errors; break;
            case DeployOutcome::Failed: ++failed; break;
            case DeployOutcome::Stopped: ++stopped; break;
        }
    }
    // Checked first because a stopped row counts as Partial, and a Partial sum is worded as mixed.
    // The second condition keeps an empty list from reading as stopped.
    if (stopped == results.size() && stopped > 0) return {"stopped", DeployOutcome::Stopped};
    const std::string count = std::to_string(results.size());
    switch (combined_result(results)) {
        case TargetResult::Succeeded: return {"all " + count + " targets succeeded", DeployOutcome::Success};
        case TargetResult::Failed: return {"all " + count + " targets failed", DeployOutcome::Failed};
        case TargetResult::Partial: break;
    }
    std::string text = "mixed:";
    const auto part = [&text](std::size_t n, std::string_view what) {
        if (n == 0) return;
        // The text ends in a colon only before the first part, which decides the separator: 1
        // succeeded and 2 stopped give "mixed: 1 succeeded, 2 stopped".
        text += (text.back() == ':' ? " " : ", ") + std::to_string(n) + " " + std::string(what);
    };
    part(succeeded, "succeeded");
    part(with_errors, "completed with errors");
    part(failed, "failed");
    part(stopped, "stopped");
    return {text, DeployOutcome::CompletedWithErrors};
}

}  // namespace pelter
