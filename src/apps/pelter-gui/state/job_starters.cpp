#include "apps/pelter-gui/state/app_state.hpp"

#include "record/deploy_record.hpp"
#include "engine/publish.hpp"
#include "text/event_text.hpp"
#include "runtime/job_guard.hpp"
#include "config/port.hpp"
#include "engine/deploy_job.hpp"
#include "engine/browse_jobs.hpp"
#include "engine/defaults_jobs.hpp"
#include "obfuscate.hpp"
#include "pelter/text.hpp"
#include "engine/watch_job.hpp"
#include "engine/fan_out.hpp"
#include "engine/plan_job.hpp"
#include "engine/pull_job.hpp"
#include "engine/verify_job.hpp"
#include "engine/kept_record.hpp"

#include <filesystem>
#include <utility>
#include <system_error>

namespace pelter {
namespace {

// Starts `body`, a guarded job given the thread's stop token, on a worker
// thread of the app's job owner. The protocol key is derived here, on the
// window thread, so that no worker still running at exit has to reach the
// crypto library after its clean-up has begun.
template <class Body>
std::expected<JobId, std::string> start_worker(PelterApp& app, Body body) {
    (void)key();
    return app.jobs.start(std::move(body));
}

// A line for the log that is also the section's error.
void section_failed(PelterApp& app, BrowseSection section, std::string line) {
    app.log.push_back(line);
    section_error(app, section) = std::move(line);
}

// Puts a fresh browse channel in place and runs `body(sender, args...)` on a worker.
template <class Body, class... Args>
void start_browse_worker(PelterApp& app, BrowseSection section, Body body, Args... args) {
    auto [sender, receiver] = make_channel<JobEvent>();
    app.browse_rx.emplace(std::move(receiver));
    app.browse_busy = true;
    app.browse_section = section;
    // A browse or defaults job is one short exchange: it is not stopped.
    auto started = start_worker(
        app, [job = guarded_job(body, std::move(sender), std::move(args)...)](std::stop_token) mutable { job(); });
    if (!started) {
        app.browse_busy = false;
        section_failed(app, section, "ERROR: " + started.error());
    }
}

// The start shared by the browse and defaults jobs, after their start line;
// `adjust` may change the checked settings (the skin a file is read from).
template <class Body, class Adjust, class... Inputs>
void start_browse_job(PelterApp& app, BrowseSection section, Adjust adjust, Body body, Inputs... inputs) {
    auto settings = validate_settings(app);
    if (!settings) {
        show_form_error(app, settings.error());
        section_error(app, section) = app.log.back();
        return;
    }
    adjust(*settings);
    start_browse_worker(app, section, body, std::move(inputs)..., std::move(*settings));
}

constexpr auto AS_CHECKED = [](JobRequest&) {};

// The form checks of a deploy start, in their order; the error line's message.
std::expected<JobRequest, std::string> deploy_settings(const PelterApp& app, DeployKind kind) {
    const auto port = parse_port(app.port);
    if (!port) return std::unexpected(std::string("port must be a number"));
    if (app.skin_name.empty()) return std::unexpected(std::string("skin name is required"));
    if (app.password.empty()) return std::unexpected(std::string("password is required"));
    if (kind == DeployKind::Full) {
        std::error_code error;  // a path that cannot be examined is not a directory
        if (!std::filesystem::is_directory(app.source_dir, error)) {
            return std::unexpected("not a directory: " + app.source_dir);
        }
    }
    return JobRequest{
        .skin_name = app.skin_name,
        .source_dir = kind == DeployKind::Full ? app.source_dir : std::string(),
        .server = app.server,
        .user = app.user,
        .password = app.password,
        .port = *port,
        .tls = app.tls || !app.ca_file.empty(),
        .ca_file = app.ca_file,
        .delete_server_only = kind == DeployKind::Full && app.remove_server_files,
    };
}

// What a deploy start clears first: the log, the status and the progress.
void clear_deploy_feedback(PelterApp& app) {
    app.log.clear();
    ++app.log_clears;
    app.status.reset();
    app.outcome.reset();
    app.current_file.clear();
    app.progress_index = 0;
    app.progress_total = 0;
    app.progress_stored = 0;
    app.deploy_stop_asked = false;
    app.progress_bytes_stored = 0;
    app.progress_bytes_total = 0;
    app.big_file.reset();
    app.transfer_rate = TransferRate();
    app.transfer_line.clear();
    app.transfer_line_at.reset();
    app.watch_warning.reset();
}

// A deploy or watch whose thread could not be started: told in the log and
// the status line, as a failed job is.
void show_start_failure(PelterApp& app, const std::string& error) {
    app.log.push_back("ERROR: " + error);
    app.status = "failed: " + error;
    app.outcome = DeployOutcome::Failed;
}

}  // namespace

void start_deploy_job(PelterApp& app, DeployKind kind) {
    clear_deploy_feedback(app);
    auto settings = deploy_settings(app, kind);
    if (!settings) {
        show_form_error(app, settings.error());
        return;
    }
    auto [sender, receiver] = make_channel<DeployEvent>();
    app.deploy_rx.emplace(std::move(receiver));
    app.deploy_busy = true;
    auto started = start_worker(
        app, stoppable_guarded_entry(run_deploy, std::move(sender), DeployRequest{std::move(*settings), kind}));
    app.deploy_job.reset();
    if (started) app.deploy_job = *started;
    if (!started) {
        app.deploy_busy = false;
        show_start_failure(app, started.error());
    }
}

void deploy_changes(PelterApp& app) { request_deploy(app, /*changed_only=*/true); }

void start_watch_job(PelterApp& app) {
    if (app.deploy_busy || app.watching) return;
    clear_deploy_feedback(app);
    app.watch_stop_asked = false;
    auto settings = deploy_settings(app, DeployKind::Full);
    if (!settings) {
        show_form_error(app, settings.error());
        return;
    }
    auto [sender, receiver] = make_channel<WatchEvent>();
    app.watch_rx.emplace(std::move(receiver));
    app.watching = true;
    auto started = start_worker(
        app, stoppable_guarded_job(run_watch_job, std::move(sender), std::move(*settings), WatchOptions{}));
    app.watch_job.reset();
    if (started) app.watch_job = *started;
    if (!started) {
        app.watching = false;
        show_start_failure(app, started.error());
    }
}

void stop_watch_job(PelterApp& app) {
    if (!app.watching || !app.watch_job) return;
    app.jobs.request_stop(*app.watch_job);
    app.watch_stop_asked = true;
}

void stop_deploy_job(PelterApp& app) {
    if (!app.deploy_busy || !app.deploy_job) return;
    app.jobs.request_stop(*app.deploy_job);
    app.deploy_stop_asked = true;
}

void start_list_skins_job(PelterApp& app) {
    app.browse_error.reset();
    app.browse_listing = BrowseListing::Skins;
    app.listing_server = server_key(app);
    app.log.push_back(list_skins_start_line());
    start_browse_job(app, BrowseSection::Browse, AS_CHECKED, run_list_skins_job);
}

void start_list_files_job(PelterApp& app) {
    app.browse_error.reset();
    app.browse_listing = BrowseListing::Files;
    if (app.skin_name.empty()) {
        show_form_error(app, "pick or type a skin name first");
        section_error(app, BrowseSection::Browse) = app.log.back();
        return;
    }
    app.log.push_back(list_files_start_line(app.skin_name));
    start_browse_job(app, BrowseSection::Browse, AS_CHECKED, run_list_files_job);
}

void start_read_file_job(PelterApp& app, const std::string& file_name) {
    app.browse_error.reset();
    app.browse_listing = BrowseListing::None;
    app.log.push_back(read_file_start_line(file_name));
    const auto from_listed_skin = [&app](JobRequest& settings) { settings.skin_name = app.files_skin; };
    start_browse_job(app, BrowseSection::Browse, from_listed_skin, run_read_file_job, file_name);
}

void start_load_defaults_job(PelterApp& app) {
    app.defaults_error.reset();
    app.log.push_back(load_defaults_start_line());
    start_browse_job(app, BrowseSection::Defaults, AS_CHECKED, run_load_defaults_job);
}

namespace {

std::optional<std::string> chosen_domain(const PelterApp& app) {
    if (app.set_domain.empty()) return std::nullopt;
    return app.set_domain;
}

}  // namespace

void start_set_default_job(PelterApp& app) {
    app.defaults_error.reset();
    std::optional<std::string> domain = chosen_domain(app);
    std::string skin(trim(app.set_skin));
    app.log.push_back(set_default_start_line(domain, skin));
    start_browse_job(app, BrowseSection::Defaults, AS_CHECKED, run_set_default_job, std::move(skin), std::move(domain));
}

void start_publish_job(PelterApp& app) {
    app.defaults_error.reset();
    std::optional<std::string> domain = chosen_domain(app);
    std::string skin(trim(app.set_skin));
    app.log.push_back(publish_start_line(domain, skin));
    start_browse_job(app, BrowseSection::Defaults, AS_CHECKED, run_publish_job, std::move(skin), std::move(domain));
}

void start_rollback_job(PelterApp& app) {
    app.defaults_error.reset();
    std::optional<std::string> domain = chosen_domain(app);
    app.log.push_back(rollback_start_line(domain));
    start_browse_job(app, BrowseSection::Defaults, AS_CHECKED, run_rollback_job, std::move(domain));
}

// ---- The plan, verify, pull and several-target deploy starters ----

namespace {

// Puts a fresh channel in `receiver` and runs `job(sink, stop)` on a worker
// of the app's job owner, its events fed to the channel; the channel ends
// when the job does. A start that fails is told in the log. An event type
// without Failed belongs to a job that keeps its own exceptions in.
template <class Event, class Job>
std::optional<JobId> start_sink_job(PelterApp& app, std::optional<Receiver<Event>>& receiver, Job job) {
    auto [sender, events_end] = make_channel<Event>();
    receiver.emplace(std::move(events_end));
    auto started = start_worker(app, [job = std::move(job), sender = std::move(sender)](std::stop_token stop) mutable {
        // Held here, not in the body: the channel ends as soon as the job has.
        const Sender<Event> feed = std::move(sender);
        const EventSink<Event> events(feed);
        if constexpr (requires { typename Event::Failed; }) {
            call_guarded(events, [&] { job(events, stop); });
        } else {
            job(events, stop);
        }
    });
    if (!started) {
        app.log.push_back("ERROR: " + started.error());
        return std::nullopt;
    }
    return *started;
}

std::optional<JobRequest> checked_full_deploy(PelterApp& app) {
    auto settings = deploy_settings(app, DeployKind::Full);
    if (!settings) {
        show_form_error(app, settings.error());
        return std::nullopt;
    }
    return std::move(*settings);
}

}  // namespace

std::optional<JobId> start_plan_job(PelterApp& app, bool changed_only) {
    auto settings = checked_full_deploy(app);
    if (!settings) return std::nullopt;
    PlanRequest request{.job = std::move(*settings), .changed_only = changed_only};
    return start_sink_job(app, app.plan_rx,
                          [request = std::move(request)](const EventSink<PlanEvent>& events, std::stop_token stop) {
                              run_plan(request, events, std::move(stop));
                          });
}

std::optional<JobId> start_verify_job(PelterApp& app) {
    auto settings = checked_full_deploy(app);
    if (!settings) return std::nullopt;
    VerifyRequest request{.job = *settings, .dir = settings->source_dir};
    return start_sink_job(app, app.verify_rx,
                          [request = std::move(request)](const EventSink<VerifyEvent>& events, std::stop_token stop) {
                              run_verify(request, events, std::move(stop));
                          });
}

namespace {

std::optional<JobId> start_pull(PelterApp& app, PullRequest request) {
    return start_sink_job(app, app.pull_rx,
                          [request = std::move(request)](const EventSink<PullEvent>& events, std::stop_token stop) {
                              run_pull(request, events, std::move(stop));
                          });
}

}  // namespace

std::optional<JobId> start_pull_job(PelterApp& app, std::string dir, PullRule rule) {
    auto settings = validate_settings(app);
    if (!settings) {
        show_form_error(app, settings.error());
        return std::nullopt;
    }
    return start_pull(app, {.job = std::move(*settings), .dir = std::move(dir), .rule = rule});
}

std::optional<JobId> start_target_deploys_job(PelterApp& app, std::vector<RecordedDeployRequest> targets) {
    (void)key();  // as start_worker: derived on the window thread
    return start_sink_job(
        app, app.targets_rx,
        [targets = std::move(targets)](const EventSink<TargetEvent<RecordedDeployEvent>>& events,
                                       std::stop_token stop) { run_deploy_fan_out(targets, events, std::move(stop)); });
}

// ---- Preview, Deploy changes / Deploy all, the question, Verify ----

namespace {

// Whether the record names `settings`' folder as the one its skin was last
// deployed from; without a record nothing is known, and the plan decides.
bool last_deployed_from(const JobRequest& settings) {
    auto folder = record_folder_from_environment();
    if (!folder) return false;
    const auto recorded = load_deployed_folder(*folder, record_key(settings));
    return recorded && *recorded == comparable_folder(settings.source_dir);
}

void start_recorded_deploy(PelterApp& app, HeldDeploy held) {
    auto [sender, receiver] = make_channel<RecordedDeployEvent>();
    app.recorded_deploy_rx.emplace(std::move(receiver));
    app.deploy_busy = true;
    app.deploy_stop_asked = false;
    RecordedDeployRequest request{.job = std::move(held.settings), .changed_only = held.changed_only};
    auto started = start_worker(app,
                                stoppable_guarded_entry(run_recorded_deploy, std::move(sender), std::move(request)));
    app.deploy_job.reset();
    if (started) app.deploy_job = *started;
    if (!started) {
        app.deploy_busy = false;
        show_start_failure(app, started.error());
    }
}

// The plan job on `plan_rx` for `settings`; none when it did not start.
std::optional<JobId> start_plan_for(PelterApp& app, const JobRequest& settings, bool changed_only) {
    PlanRequest request{.job = settings, .changed_only = changed_only};
    return start_sink_job(app, app.plan_rx,
                          [request = std::move(request)](const EventSink<PlanEvent>& events, std::stop_token stop) {
                              run_plan(request, events, std::move(stop));
                          });
}

// What a new Preview or Verify clears: the last table and its error.
void clear_plan_view(PelterApp& app) {
    app.plan_view.table.reset();
    app.plan_view.error.reset();
    app.plan_view.progress.clear();
}

}  // namespace

void start_preview(PelterApp& app) {
    if (form_held(app) || plan_check_busy(app)) return;
    clear_plan_view(app);
    auto settings = checked_full_deploy(app);
    if (!settings) return;
    app.plan_view.previewed_skin = settings->skin_name;
    app.plan_view.previewed_folder = settings->source_dir;
    app.plan_view.check_job = start_plan_for(app, *settings, true);
    app.plan_view.planning = app.plan_view.check_job.has_value();
}

void request_deploy(PelterApp& app, bool changed_only) {
    if (form_held(app) || plan_check_busy(app)) return;
    clear_deploy_feedback(app);
    auto settings = deploy_settings(app, DeployKind::Full);
    if (!settings) {
        show_form_error(app, settings.error());
        return;
    }
    HeldDeploy held{std::move(*settings), changed_only};
    if (last_deployed_from(held.settings)) return start_recorded_deploy(app, std::move(held));
    // The plan tells whether the skin is there already, and what would be overwritten.
    clear_plan_view(app);
    auto started = start_plan_for(app, held.settings, changed_only);
    if (!started) return;  // the log tells why
    app.plan_view.planned_deploy = std::move(held);
    app.deploy_busy = true;
    app.deploy_job = *started;
}

void answer_deploy_question(PelterApp& app, bool go_on) {
    std::optional<HeldDeploy> asked = std::exchange(app.plan_view.asked_deploy, std::nullopt);
    app.plan_view.question.clear();
    if (!asked) return;
    // The plan was shown for the question; the deploy's own feedback follows it.
    app.plan_view.table.reset();
    if (go_on) return start_recorded_deploy(app, std::move(*asked));
    app.log.push_back("Deploy into '" + asked->settings.skin_name + "' cancelled: nothing was sent");
}

void start_verify(PelterApp& app) {
    if (form_held(app) || plan_check_busy(app)) return;
    clear_plan_view(app);
    app.plan_view.check_job = start_verify_job(app);
    app.plan_view.verifying = app.plan_view.check_job.has_value();
}

void stop_plan_check(PelterApp& app) {
    if (plan_check_busy(app) && app.plan_view.check_job) app.jobs.request_stop(*app.plan_view.check_job);
}

const RollbackPreview& rollback_preview(PelterApp& app) {
    const std::optional<std::string> domain = chosen_domain(app);
    std::string key = app.server + '\n' + app.port + '\n' + app.set_domain + '\n' +
                      std::to_string(app.defaults_readings);
    if (key == app.rollback_preview.key) return app.rollback_preview;
    RollbackPreview preview{std::move(key), {}, false};
    const auto port = parse_port(app.port);
    auto folder = record_folder_from_environment();
    if (port && folder) {
        auto history = load_publish_history(*folder, {app.server, *port});
        auto plan = history ? rollback_plan(*history,
                                            domain ? std::vector<std::string>{*domain} : std::vector<std::string>{})
                            : std::unexpected(history.error());
        if (!plan) {
            preview.text = error_text(plan.error());
        } else if (const PublishChange& change = plan->front(); !change.previous) {
            preview.text = "Roll back: " + scope_text(domain) + " was not set before '" + change.skin +
                           "' was published, and cannot be unset";
        } else {
            preview.text = "Roll back puts back '" + *change.previous + "' (replaced by '" + change.skin + "')";
            preview.possible = true;
        }
    }
    app.rollback_preview = std::move(preview);
    return app.rollback_preview;
}

// "Pull to folder..." of the browse section.
bool start_browse_pull(PelterApp& app, std::string dir, bool overwrite_kept) {
    BrowsePull& pull = app.browse_pull;
    // An empty list of names would be the whole skin, forced.
    if (pull.busy || (overwrite_kept && pull.kept.empty())) return false;
    if (overwrite_kept) {
        app.log.push_back("Overwriting " + std::to_string(pull.kept.size()) + " kept file(s) in " + dir + "...");
    } else {
        app.log.push_back("Pulling '" + app.files_skin + "' into " + dir + "...");
    }
    auto settings = validate_settings(app);
    if (!settings) {
        show_form_error(app, settings.error());
        return false;
    }
    // The skin of the list on screen, or of the pull that kept the files.
    settings->skin_name = overwrite_kept ? pull.skin : app.files_skin;
    std::string skin = settings->skin_name;
    std::vector<std::string> only = overwrite_kept ? std::move(pull.kept) : std::vector<std::string>{};
    const PullRule rule{.force = overwrite_kept};
    const std::optional<JobId> job = start_pull(
        app, {.job = std::move(*settings), .dir = dir, .rule = rule, .only = std::move(only)});
    pull = BrowsePull{};
    pull.skin = std::move(skin);
    pull.dir = std::move(dir);
    pull.overwriting = overwrite_kept;
    if (!job) return false;
    pull.job = job;
    pull.busy = true;
    return true;
}

}  // namespace pelter
