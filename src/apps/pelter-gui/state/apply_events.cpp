#include "apps/pelter-gui/state/app_state.hpp"
#include "text/event_text.hpp"
#include "text/watch_text.hpp"

#include <algorithm>

namespace pelter {
namespace {

// The deploy's skin once the server has created it, in a list of that
// server's skins: where it sorts when the list is sorted, else at its end.
void add_created_skin(PelterApp& app) {
    if (app.skins_server.empty() || app.skins_server != server_key(app)) return;
    std::vector<std::string>& skins = app.skins;
    if (std::ranges::find(skins, app.skin_name) != skins.end()) return;
    const auto at = std::ranges::is_sorted(skins) ? std::ranges::lower_bound(skins, app.skin_name) : skins.end();
    skins.insert(at, app.skin_name);
}

void follow_skin_creation(PelterApp& app, const DeployEvent& event) {
    if (std::holds_alternative<DeployEvent::CreatingSkin>(event.value)) {
        app.deploy_creating_skin = true;
        return;
    }
    if (!app.deploy_creating_skin) return;
    app.deploy_creating_skin = false;
    const bool unknown = std::holds_alternative<DeployEvent::Failed>(event.value) ||
                         std::holds_alternative<DeployEvent::Stopped>(event.value);
    if (!unknown) add_created_skin(app);
}

// A list that failed leaves no list of an earlier server or skin behind it.
void clear_failed_listing(PelterApp& app) {
    if (app.browse_section != BrowseSection::Browse) return;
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

std::string server_key(const PelterApp& app) { return app.server + '\n' + app.port; }

void show_form_error(PelterApp& app, std::string_view message) {
    app.log.push_back(form_error_line(message));
    app.status = app.log.back();
    app.outcome = DeployOutcome::Failed;
}

void apply_deploy_event(PelterApp& app, DeployEvent event) {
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

void apply_job_event(PelterApp& app, JobEvent event) {
    app.browse_busy = false;
    app.log.push_back(job_event_line(event));
    if (std::holds_alternative<JobEvent::Failed>(event.value)) {
        section_error(app, app.browse_section) = app.log.back();
        clear_failed_listing(app);
    } else if (auto* skins = std::get_if<JobEvent::Skins>(&event.value)) {
        app.skins = std::move(skins->names);
        app.skins_server = app.listing_server;
    } else if (auto* files = std::get_if<JobEvent::Files>(&event.value)) {
        app.files = std::move(files->files);
        app.files_skin = std::move(files->skin);
    } else if (auto* content = std::get_if<JobEvent::FileContent>(&event.value)) {
        std::string shown = shown_file_text(content->bytes);
        app.viewed_file = ViewedFile{std::move(content->name), std::move(shown)};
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

}  // namespace pelter
