#include "apps/pelter-gui/state/app_state.hpp"
#include "apps/pelter-gui/state/hex_dump.hpp"
#include "text/event_text.hpp"
#include "text/watch_text.hpp"

namespace pelter {

void apply_deploy_event(PelterApp& app, DeployEvent event) {
    if (auto line = deploy_event_line(event, app.skin_name)) app.log.push_back(std::move(*line));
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
        if (app.big_file && app.big_file->name == stored->name) app.big_file.reset();
    } else if (const auto* failed_file = std::get_if<DeployEvent::FileFailed>(&event.value)) {
        if (app.big_file && app.big_file->name == failed_file->name) app.big_file.reset();
    } else if (const auto* done = std::get_if<DeployEvent::Done>(&event.value)) {
        app.deploy_busy = false;
        app.status = deploy_status(*done);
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
    const FileKind kind = file_kind(content.bytes);
    std::string shown = kind == FileKind::Text ? shown_file_text(content.bytes) : hex_dump(content.bytes);
    if (kind != FileKind::Text && content.bytes.size() > HEX_VIEW_BYTES) {
        shown += "(the first " + std::to_string(HEX_VIEW_BYTES) + " of " + std::to_string(content.bytes.size()) +
                 " bytes)\n";
    }
    return ViewedFile{std::move(content.name), std::move(shown), std::move(content.bytes), kind, read};
}

}  // namespace

void apply_job_event(PelterApp& app, JobEvent event) {
    app.browse_busy = false;
    app.log.push_back(job_event_line(event));
    if (std::holds_alternative<JobEvent::Failed>(event.value)) {
        section_error(app, app.browse_section) = app.log.back();
    } else if (auto* skins = std::get_if<JobEvent::Skins>(&event.value)) {
        app.skins = std::move(skins->names);
    } else if (auto* files = std::get_if<JobEvent::Files>(&event.value)) {
        app.files = std::move(files->files);
        app.files_skin = std::move(files->skin);
    } else if (auto* content = std::get_if<JobEvent::FileContent>(&event.value)) {
        app.viewed_file = viewed_file(std::move(*content), ++app.file_reads);
    } else if (auto* defaults = std::get_if<JobEvent::Defaults>(&event.value)) {
        if (app.set_skin.empty() && defaults->defaults.server_default) {
            app.set_skin = *defaults->defaults.server_default;
        }
        app.defaults = std::move(defaults->defaults);
        ++app.defaults_readings;
    }
}

void apply_watch_event(PelterApp& app, WatchEvent event) {
    if (auto line = watch_event_line(event, app.skin_name)) app.log.push_back(std::move(*line));
    if (const auto* batch = std::get_if<WatchEvent::Batch>(&event.value)) {
        app.status = batch_line(*batch);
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
        return;
    }
    if (auto line = pull_event_line(event, pull.skin)) app.log.push_back(std::move(*line));
    if (const auto* reading = std::get_if<PullEvent::Reading>(&event.value)) {
        pull.index = reading->index;
        pull.total = reading->total;
    } else if (const auto* done = std::get_if<PullEvent::Done>(&event.value)) {
        pull.busy = false;
        app.status = "pull into " + pull.dir + ": " + pull_status(*done);
        app.outcome = done->errors > 0 || done->kept > 0 ? DeployOutcome::CompletedWithErrors : DeployOutcome::Success;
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

namespace {

// Applies every event waiting on `receiver` (absent before the first job of
// its kind); returns how many it applied.
template <class Event, class Apply>
std::size_t drain(PelterApp& app, std::optional<Receiver<Event>>& receiver, Apply apply) {
    std::size_t applied = 0;
    if (!receiver) return applied;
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

}  // namespace pelter
