/*
 * Turns events received from the deploy, browse, pull, watch, plan and verify channels into
 * changes of the one PelterApp state. The drain functions take what is waiting on a channel and
 * hand each event to the apply function for its kind, which updates the log, the status line, the
 * outcome or the busy flags. A recorded deploy passes its inner events on to apply_deploy_event,
 * and a finished plan can lead straight on to the deploy it was made for. Handlers often move
 * strings out of an event, so a log line built from that event has to be made first.
 */
#include "apps/pelter-gui/state/app_state.hpp"
#include "apps/pelter-gui/state/hex_dump.hpp"
#include "text/event_text.hpp"
#include "text/watch_text.hpp"

#include <string>
#include <utility>
#include <algorithm>

namespace pelter {
namespace {

// The deploy's skin once the server has created it, in a list of that
// server's skins: where it sorts when the list is sorted, else at its end.
void add_created_skin(PelterApp& app) {
    // The list is touched only while it belongs to the server now in the form. An empty
    // skins_server means no usable list, so a lone new name never passes for a full listing.
    if (app.skins_server.empty() || app.skins_server != server_key(app)) return;
    std::vector<std::string>& skins = app.skins;
    if (std::ranges::find(skins, app.skin_name) != skins.end()) return;
    // With {"a", "c"} and a new "b", lower_bound gives index 1 and the list stays sorted; {"c",
    // "a"} is not sorted, so "b" goes to the end. An empty list counts as sorted and both choices
    // give its end.
    const auto at = std::ranges::is_sorted(skins) ? std::ranges::lower_bound(skins, app.skin_name) : skins.end();
    skins.insert(at, app.skin_name);
}

// The event that follows CreatingSkin tells how the creation went, so the flag carries the
// question from one call to the next. Failed or Stopped leaves it open whether the skin now
// exists, and the list stays as it is; any other event means the deploy went on, and the skin is
// added.
void follow_skin_creation(PelterApp& app, const DeployEvent& event) {
    if (std::holds_alternative<DeployEvent::CreatingSkin>(event.value)) {
        app.deploy_creating_skin = true;
        return;
    }
    if (!app.deploy_creating_skin) return;
    // Cleared before the verdict, so only the first event after the creation counts and later ones
    // return above.
    app.deploy_creating_skin = false;
    const bool unknown = std::holds_alternative<DeployEvent::Failed>(event.value) ||
                         std::holds_alternative<DeployEvent::Stopped>(event.value);
    if (!unknown) add_created_skin(app);
}

// A list that failed leaves no list of an earlier server or skin behind it.
void clear_failed_listing(PelterApp& app) {
    if (app.browse_section != BrowseSection::Browse) return;
    // Failed skins take the files with them, since those belong to a skin of the dropped list; a
    // failed file listing keeps the skins. Emptying skins_server also stops add_created_skin from
    // adding to the cleared list.
    if (app.browse_listing == BrowseListing::Skins) {
        app.skins.clear();
        app.skins_server.clear();
    }
    if (app.browse_listing != BrowseListing::None) {
        app.files.clear();
        app.files_skin.clear();
    }
}

}  // namespace

// The line break keeps the two parts apart: without it, server "host1" with port "23" and server
// "host12" with port "3" would both give "host123" and share one skin list.
std::string server_key(const PelterApp& app) { return app.server + '\n' + app.port; }

// Reports a problem with the form as a failed outcome, with the same text in the log and on the
// status line. The busy flags stay as they are.
void show_form_error(PelterApp& app, std::string_view message) {
    app.log.push_back(form_error_line(message));
    app.status = app.log.back();
    app.outcome = DeployOutcome::Failed;
}

// Keeps the log, the progress counters and the final outcome in step with a running deploy. Done,
// Failed and Stopped are the events that end it: each clears deploy_busy and sets both status and
// outcome.
void apply_deploy_event(PelterApp& app, DeployEvent event) {
    // Must come before the branches below, which move names out of the event. An event without a
    // line of its own adds nothing to the log.
    if (auto line = deploy_event_line(event, app.skin_name)) app.log.push_back(std::move(*line));
    follow_skin_creation(app, event);
    if (auto* uploading = std::get_if<DeployEvent::Uploading>(&event.value)) {
        app.current_file = std::move(uploading->name);
        app.progress_index = uploading->index;
        app.progress_total = uploading->total;
        app.progress_bytes_total = uploading->bytes_total;
    } else if (auto* sending = std::get_if<DeployEvent::Sending>(&event.value)) {
        app.big_file = std::move(*sending);
    } else if (const auto* stored = std::get_if<DeployEvent::Stored>(&event.value)) {
        ++app.progress_stored;
        app.progress_bytes_stored += stored->bytes;
        // Names are compared because another file may be stored while the big one is still being
        // sent; only the big file's own end takes it off the display.
        if (app.big_file && app.big_file->name == stored->name) app.big_file.reset();
    } else if (const auto* failed_file = std::get_if<DeployEvent::FileFailed>(&event.value)) {
        // A failed file ends its big-file display but does not count as stored, so progress_stored
        // can finish below progress_total.
        if (app.big_file && app.big_file->name == failed_file->name) app.big_file.reset();
    } else if (const auto* done = std::get_if<DeployEvent::Done>(&event.value)) {
        app.deploy_busy = false;
        app.status = deploy_status(*done);
        // One failed file is enough for CompletedWithErrors; Success needs an error count of
        // exactly zero.
        app.outcome = done->errors == 0 ? DeployOutcome::Success : DeployOutcome::CompletedWithErrors;
    } else if (const auto* failed = std::get_if<DeployEvent::Failed>(&event.value)) {
        app.deploy_busy = false;
        app.status = deploy_status(*failed);
        app.outcome = DeployOutcome::Failed;
    } else if (const auto* stopped = std::get_if<DeployEvent::Stopped>(&event.value)) {
        app.deploy_busy = false;
        app.status = deploy_status(*stopped);
        app.outcome = DeployOutcome::Stopped;
    }
}

namespace {

// A file read for the content view: text as text, other bytes as the hex
// view of their start, and the bytes kept as they came for "Save as...".
ViewedFile viewed_file(JobEvent::FileContent content, std::uint64_t read) {
    // The kind and the shown text are both worked out from the bytes before the return statement
    // moves them away.
    const FileKind kind = file_kind(content.bytes);
    std::string shown = kind == FileKind::Text ? shown_file_text(content.bytes) : hex_dump(content.bytes);
    // The note is added only when the bytes exceed the limit: a file of exactly HEX_VIEW_BYTES is
    // shown whole and gets none. Images get the hex text and the note as well.
    if (kind != FileKind::Text && content.bytes.size() > HEX_VIEW_BYTES) {
        shown += "(the first " + std::to_string(HEX_VIEW_BYTES) + " of " + std::to_string(content.bytes.size()) +
                 " bytes)\n";
    }
    return ViewedFile{std::move(content.name), std::move(shown), std::move(content.bytes), kind, read};
}

}  // namespace

// Any job event ends the busy state, whether it brings a result or a failure. The log line is
// built first, because the branches move the event's contents into the state.
void apply_job_event(PelterApp& app, JobEvent event) {
    app.browse_busy = false;
    app.log.push_back(job_event_line(event));
    if (std::holds_alternative<JobEvent::Failed>(event.value)) {
        // Reuses the line just logged, so the section shows the same words as the log.
        section_error(app, app.browse_section) = app.log.back();
        clear_failed_listing(app);
    } else if (auto* skins = std::get_if<JobEvent::Skins>(&event.value)) {
        app.skins = std::move(skins->names);
        // Tagged with listing_server rather than the form's present server and port, which may
        // have been edited in the meantime. add_created_skin compares this tag with the form
        // before it touches the list.
        app.skins_server = app.listing_server;
    } else if (auto* files = std::get_if<JobEvent::Files>(&event.value)) {
        app.files = std::move(files->files);
        app.files_skin = std::move(files->skin);
    } else if (auto* content = std::get_if<JobEvent::FileContent>(&event.value)) {
        // The raised counter gives each read its own number, so reading the same file again still
        // yields a view that differs from the last.
        app.viewed_file = viewed_file(std::move(*content), ++app.file_reads);
    } else if (auto* defaults = std::get_if<JobEvent::Defaults>(&event.value)) {
        // Fills in the server's default only where the field is empty, so a choice already made
        // there survives. It has to run before the defaults are moved into the state below.
        if (app.set_skin.empty() && defaults->defaults.server_default) {
            app.set_skin = *defaults->defaults.server_default;
        }
        app.defaults = std::move(defaults->defaults);
        // Counts readings, so a new one can be noticed even when its values equal the old ones.
        ++app.defaults_readings;
    }
}

// A watch reports many batches, so a Batch sets status and outcome but leaves `watching` on. Only
// Failed and Stopped end the watch, and both also clear watch_stop_asked so that the request does
// not carry over to a later watch.
void apply_watch_event(PelterApp& app, WatchEvent event) {
    if (auto line = watch_event_line(event, app.skin_name)) app.log.push_back(std::move(*line));
    if (const auto* batch = std::get_if<WatchEvent::Batch>(&event.value)) {
        app.status = batch_line(*batch);
        // An error of the batch as a whole outranks single failed files: with an error and two
        // failed files the outcome is Failed, with the two files alone it is CompletedWithErrors.
        app.outcome = batch->error            ? DeployOutcome::Failed
                      : batch->failed.empty() ? DeployOutcome::Success
                                              : DeployOutcome::CompletedWithErrors;
    } else if (std::holds_alternative<WatchEvent::NotWatched>(event.value)) {
        app.watch_warning = app.log.back();  // the latest count: saves there are not uploaded
    } else if (const auto* failed = std::get_if<WatchEvent::Failed>(&event.value)) {
        app.watching = false;
        app.watch_stop_asked = false;
        app.status = "failed: " + error_text(failed->error);
        app.outcome = DeployOutcome::Failed;
    } else if (std::holds_alternative<WatchEvent::Stopped>(event.value)) {
        app.watching = false;
        app.watch_stop_asked = false;
        // The last batch stays on the status line; a watch that made none says it stopped.
        if (!app.status) {
            app.status = deploy_status(DeployEvent::Stopped{});
            app.outcome = DeployOutcome::Stopped;
        }
    }
}

// The browse section's pull: its lines, its progress, the files it kept.
void apply_browse_pull_event(PelterApp& app, PullEvent event) {
    BrowsePull& pull = app.browse_pull;
    if (const auto* kept = std::get_if<PullEvent::Kept>(&event.value)) {
        // The window asks whether to overwrite them: the terminal's --force means nothing here.
        app.log.push_back("kept: " + kept->name + " (local copy differs)");
        pull.kept.push_back(kept->name);
        // Returns before pull_event_line is asked, so a kept file gets the window's own line and
        // no second one.
        return;
    }
    if (auto line = pull_event_line(event, pull.skin)) app.log.push_back(std::move(*line));
    if (const auto* reading = std::get_if<PullEvent::Reading>(&event.value)) {
        pull.index = reading->index;
        pull.total = reading->total;
    } else if (const auto* done = std::get_if<PullEvent::Done>(&event.value)) {
        pull.busy = false;
        app.status = "pull into " + pull.dir + ": " + pull_status(*done);
        // Kept files count against full success too: 0 errors and 2 kept files give
        // CompletedWithErrors.
        app.outcome = done->errors > 0 || done->kept > 0 ? DeployOutcome::CompletedWithErrors : DeployOutcome::Success;
        // The question is raised only when the pull has run to its end; a failed or stopped pull
        // does not raise it, even if it had already kept files.
        pull.kept_question = !pull.kept.empty();
    } else if (const auto* failed = std::get_if<PullEvent::Failed>(&event.value)) {
        pull.busy = false;
        app.status = "pull failed: " + error_text(failed->error);
        app.outcome = DeployOutcome::Failed;
    } else if (std::holds_alternative<PullEvent::Stopped>(event.value)) {
        pull.busy = false;
        app.status = "pull stopped";
        app.outcome = DeployOutcome::Stopped;
    }
}

// ---- Preview, Deploy changes / Deploy all, the question, Verify ----

namespace {

// A plan made for a deploy: the deploy runs at once into a skin the server
// does not have yet, and waits for an answer before it goes into one it has.
void plan_made_for_deploy(PelterApp& app, HeldDeploy held, const PlanResult& result) {
    if (!result.skin_exists) {
        app.plan_view.table.reset();  // a check on the way: the deploy's own lines follow
        // The deploy is stored first because answer_deploy_question is handed only the app and the
        // answer, not the deploy.
        app.plan_view.asked_deploy = std::move(held);
        answer_deploy_question(app, true);
        return;
    }
    // The question is built from the held settings before they are moved away on the next line.
    app.plan_view.question = overwrite_question(held.settings.skin_name, overwrite_counts(result.plan));
    app.plan_view.asked_deploy = std::move(held);
}

// The end of a plan that was not made, for the Preview or the deploy it was
// for: its error, none when it was stopped.
void plan_not_made(PelterApp& app, std::optional<std::string> error) {
    // An empty `error` means stopped, and that choice decides the line, the status and the outcome
    // alike.
    std::string line = error ? "ERROR: " + *error : std::string("Plan stopped");
    app.plan_view.error = line;
    app.log.push_back(std::move(line));
    // Without a planned deploy this was a Preview, which leaves the deploy's status, outcome and
    // busy flag alone.
    if (!app.plan_view.planned_deploy) return;
    app.plan_view.planned_deploy.reset();
    app.deploy_busy = false;
    app.status = error ? "failed: " + *error : deploy_status(DeployEvent::Stopped{});
    app.outcome = error ? DeployOutcome::Failed : DeployOutcome::Stopped;
}

}  // namespace

// Serves both Preview and deploy: planned_deploy holds the deploy a plan is made for and is empty
// for a Preview. Planned, Failed and Stopped end the planning, and each empties planned_deploy if
// it was set.
void apply_plan_event(PelterApp& app, PlanEvent event) {
    PlanView& view = app.plan_view;
    if (std::holds_alternative<PlanEvent::Connecting>(event.value)) {
        // Borrows the deploy's wording for the same step. The dereference relies on
        // deploy_event_line having a line for Connecting, and for LoggedIn below.
        app.log.push_back(*deploy_event_line(DeployEvent{DeployEvent::Connecting{}}, app.skin_name));
    } else if (std::holds_alternative<PlanEvent::LoggedIn>(event.value)) {
        app.log.push_back(*deploy_event_line(DeployEvent{DeployEvent::LoggedIn{}}, app.skin_name));
    } else if (auto* warning = std::get_if<PlanEvent::Warning>(&event.value)) {
        app.log.push_back("warning: " + warning->message);
    } else if (auto* planned = std::get_if<PlanEvent::Planned>(&event.value)) {
        view.planning = false;
        // Takes the deploy out of the view in one step, so a later plan event cannot find it and
        // act on it again.
        std::optional<HeldDeploy> held = std::exchange(view.planned_deploy, std::nullopt);
        const std::string& skin = held ? held->settings.skin_name : view.previewed_skin;
        const std::string& folder = held ? held->settings.source_dir : view.previewed_folder;
        // The table is set and logged before plan_made_for_deploy runs, since that may reset it.
        // `skin` and `folder` can refer into `held`, so they must not be used after it is moved.
        view.table = plan_table(planned->result, skin, folder);
        app.log.push_back(view.table->title + ": " + view.table->summary);
        if (held) {
            // Cleared before the call, which may answer the question at once; clearing it
            // afterwards would undo whatever busy state that answer sets.
            app.deploy_busy = false;
            plan_made_for_deploy(app, std::move(*held), planned->result);
        }
    } else if (auto* failed = std::get_if<PlanEvent::Failed>(&event.value)) {
        view.planning = false;
        plan_not_made(app, error_text(failed->error));
    } else if (std::holds_alternative<PlanEvent::Stopped>(event.value)) {
        view.planning = false;
        plan_not_made(app, std::nullopt);
    }
}

// Problems are logged as they come and the report becomes the table at the end. The result goes to
// the plan view and the log, while app.status and app.outcome keep what they held. Done and Failed
// both clear the progress text so that no "Comparing 3/10" is left behind.
void apply_verify_event(PelterApp& app, VerifyEvent event) {
    PlanView& view = app.plan_view;
    if (std::holds_alternative<VerifyEvent::Connecting>(event.value)) {
        app.log.push_back(*deploy_event_line(DeployEvent{DeployEvent::Connecting{}}, app.skin_name));
    } else if (std::holds_alternative<VerifyEvent::LoggedIn>(event.value)) {
        app.log.push_back(*deploy_event_line(DeployEvent{DeployEvent::LoggedIn{}}, app.skin_name));
    } else if (const auto* reading = std::get_if<VerifyEvent::Reading>(&event.value)) {
        view.progress = "Comparing " + std::to_string(reading->index) + "/" + std::to_string(reading->total);
    } else if (const auto* problem = std::get_if<VerifyEvent::Problem>(&event.value)) {
        app.log.push_back(verify_problem_line(problem->problem));
    } else if (const auto* reconnecting = std::get_if<VerifyEvent::Reconnecting>(&event.value)) {
        app.log.push_back(reconnecting_line(*reconnecting));
    } else if (auto* done = std::get_if<VerifyEvent::Done>(&event.value)) {
        view.verifying = false;
        view.progress.clear();
        view.table = verify_table(done->report);
        app.log.push_back(view.table->title + ": " + view.table->summary);
    } else if (auto* failed = std::get_if<VerifyEvent::Failed>(&event.value)) {
        view.verifying = false;
        view.progress.clear();
        view.error = "ERROR: " + error_text(failed->error);
        app.log.push_back(*view.error);
    }
}

// Deploy events take the same path as those of a plain deploy; the other branches add what
// concerns the record and the reading back.
void apply_recorded_deploy_event(PelterApp& app, RecordedDeployEvent event) {
    if (auto* deploy = std::get_if<RecordedDeployEvent::Deploy>(&event.value)) {
        apply_deploy_event(app, std::move(deploy->event));
    } else if (auto* waiting = std::get_if<RecordedDeployEvent::RecordWaiting>(&event.value)) {
        app.log.push_back(std::move(waiting->line));
    } else if (auto* warning = std::get_if<RecordedDeployEvent::RecordWarning>(&event.value)) {
        app.log.push_back("warning: " + warning->message);
    } else if (auto* not_stored = std::get_if<RecordedDeployEvent::NotAsStored>(&event.value)) {
        app.log.push_back("FAIL " + not_stored->problem.name + ": " + not_stored->error);
    } else if (const auto* counted = std::get_if<RecordedDeployEvent::ReadBackCounted>(&event.value)) {
        // Replaces the status and outcome set so far: a deploy that was Done with 0 errors shows
        // Success, and a count with 1 error then turns it into CompletedWithErrors.
        app.status = deploy_status(counted->counts);
        app.outcome = counted->counts.errors == 0 ? DeployOutcome::Success : DeployOutcome::CompletedWithErrors;
    } else if (auto* failed = std::get_if<RecordedDeployEvent::Failed>(&event.value)) {
        // Wrapped as a deploy failure so that deploy_busy, the pending skin creation, the log and
        // the status are all settled in one place.
        apply_deploy_event(app, DeployEvent{DeployEvent::Failed{std::move(failed->error)}});
    }
}

namespace {

// Applies every event waiting on `receiver` (absent before the first job of
// its kind); returns how many it applied.
template <class Event, class Apply>
std::size_t drain(PelterApp& app, std::optional<Receiver<Event>>& receiver, Apply apply) {
    std::size_t applied = 0;
    if (!receiver) return applied;
    // Runs until try_receive has nothing more to give, so events that arrive during the loop are
    // applied in the same call.
    while (auto event = receiver->try_receive()) {
        apply(app, std::move(*event));
        ++applied;
    }
    return applied;
}

}  // namespace

std::size_t drain_deploy_channel(PelterApp& app) { return drain(app, app.deploy_rx, apply_deploy_event); }

std::size_t drain_browse_channel(PelterApp& app) { return drain(app, app.browse_rx, apply_job_event); }

std::size_t drain_watch_channel(PelterApp& app) { return drain(app, app.watch_rx, apply_watch_event); }

std::size_t drain_pull_channel(PelterApp& app) { return drain(app, app.pull_rx, apply_browse_pull_event); }
// C++ does not fix the order in which the operands of a sum are evaluated, so no handler may count
// on one of these three channels being drained before another.
std::size_t drain_plan_channels(PelterApp& app) {
    return drain(app, app.plan_rx, apply_plan_event) + drain(app, app.verify_rx, apply_verify_event) +
           drain(app, app.recorded_deploy_rx, apply_recorded_deploy_event);
}

}  // namespace pelter
