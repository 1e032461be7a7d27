// PelterApp: everything the window shows, owned and touched by the window
// thread only. Jobs get copies of the form and report through channels whose
// receiving ends live here.
#pragma once

#include "runtime/channel.hpp"
#include "config/defaults.hpp"
#include "config/environment.hpp"
#include "engine/events.hpp"
#include "runtime/job_owner.hpp"
#include "pelter/parse.hpp"
#include "pelter/skins.hpp"
#include "text/transfer_rate.hpp"
#include "engine/watch_job.hpp"
#include "engine/fan_out.hpp"
#include "engine/plan_job.hpp"
#include "engine/verify_job.hpp"
#include "apps/pelter-gui/state/file_kind.hpp"
#include "engine/recorded_deploy_job.hpp"
#include "apps/pelter-gui/state/plan_view.hpp"
#include "apps/pelter-gui/state/form_memory.hpp"
#include "apps/pelter-gui/state/target_rows.hpp"
#include "apps/pelter-gui/state/window_targets.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelter {

struct ViewedFile {
    std::string name;
    // What the content view shows: the text, or for other bytes the hex view
    // of their start (also the fall-back of a picture that cannot be drawn).
    std::string text;
    std::vector<std::uint8_t> bytes{};  // as read: what "Save as..." writes
    FileKind kind = FileKind::Text;
    std::uint64_t read = 0;  // which read of the window this is: a new picture even under the same name
};

// "Pull to folder...": the pull running or last run, and the files it kept
// (local copies that differ), which the window offers to overwrite.
struct BrowsePull {
    std::optional<JobId> job;
    bool busy = false;
    std::string skin;
    std::string dir;
    bool overwriting = false;  // this pull overwrites the files an earlier one kept
    std::uint64_t index = 0;   // the file being read (1-based) of total
    std::uint64_t total = 0;
    std::vector<std::string> kept;
    bool kept_question = false;  // the question whether to overwrite them is open
};

// The two sections whose jobs share the browse channel; each shows its own
// last error.
enum class BrowseSection { Browse, Defaults };

// What a browse job lists, if anything (a read or the defaults list nothing).
enum class BrowseListing { None, Skins, Files };

// How the last deploy ended, which colours its status line.
enum class DeployOutcome { Success, CompletedWithErrors, Failed, Stopped };

// What a roll-back of the chosen default would put back, as the publish
// history says; made again only when its key (server, port, scope, the
// defaults read) changes, not every frame.
struct RollbackPreview {
    std::string key;
    std::string text;       // the line shown under the defaults' buttons
    bool possible = false;  // whether "Roll back" may be clicked
};

struct PelterApp {
    std::string skin_name;
    std::string source_dir;
    std::string server = std::string(DEFAULT_SERVER);
    std::string port = std::to_string(DEFAULT_PORT);
    bool tls = false;  // the "TLS" check box: TLS with the system's certificate store
    std::string user;
    std::string password;
    std::vector<std::string> log;
    std::string current_file;
    std::optional<Receiver<DeployEvent>> deploy_rx;
    std::optional<std::string> status;
    std::optional<DeployOutcome> outcome;  // set with status
    std::vector<std::string> skins;
    std::vector<SkinFile> files;
    std::string files_skin;  // the skin `files` was listed for; a click reads from it
    std::optional<ViewedFile> viewed_file;
    std::optional<Receiver<JobEvent>> browse_rx;
    std::optional<DefaultSkins> defaults;
    std::string set_skin;
    std::string set_domain;
    // Counts the defaults read: a publish or roll-back elsewhere shows in the
    // roll-back preview once the next reading arrives.
    std::uint64_t defaults_readings = 0;
    RollbackPreview rollback_preview;
    // The file last sent (1-based) and the deploy's count of files; the bar
    // and its counter show `progress_stored`, the files the server has stored.
    std::uint64_t progress_index = 0;
    std::uint64_t progress_total = 0;
    std::uint64_t progress_stored = 0;
    // The deploy's bytes: of all its files, of those the server has stored,
    // and of the big file whose writing is followed until it is stored.
    std::uint64_t progress_bytes_total = 0;
    std::uint64_t progress_bytes_stored = 0;
    std::optional<DeployEvent::Sending> big_file;
    TransferRate transfer_rate;
    // The bytes, rate and time left under the bar, and when they were made.
    std::string transfer_line;
    std::optional<RateClock::time_point> transfer_line_at;
    bool deploy_busy = false;
    bool browse_busy = false;
    // The section of the job on the browse channel, and each section's last
    // error, shown beside it until the section's next job starts.
    BrowseSection browse_section = BrowseSection::Browse;
    std::optional<std::string> browse_error;
    std::optional<std::string> defaults_error;
    // The deploy running now, for its Stop, and whether its stop was asked.
    std::optional<JobId> deploy_job;
    bool deploy_stop_asked = false;
    // The Watch toggle: on while its job runs; the batches come on watch_rx.
    std::optional<Receiver<WatchEvent>> watch_rx;
    std::optional<JobId> watch_job;
    bool watching = false;
    bool watch_stop_asked = false;
    // Folders the watch cannot see, shown under the toggle until the next job starts.
    std::optional<std::string> watch_warning;
    // The "Remove server files not in the folder" check box: the window's
    // deploys, plans and watch run with --delete while it is on.
    bool remove_server_files = false;
    // The plan, verify, pull and several-target deploy jobs, each with the
    // receiver of its events (no panel follows them yet).
    std::optional<Receiver<PlanEvent>> plan_rx;
    std::optional<Receiver<VerifyEvent>> verify_rx;
    std::optional<Receiver<PullEvent>> pull_rx;
    std::optional<Receiver<TargetEvent<RecordedDeployEvent>>> targets_rx;
    // The browse section's pull and the reads counted for ViewedFile::read.
    BrowsePull browse_pull;
    std::uint64_t file_reads = 0;
    // ---- Preview, Deploy changes / Deploy all, the question, Verify ----
    PlanView plan_view;
    // The deploys of Deploy changes and Deploy all, which keep the record.
    std::optional<Receiver<RecordedDeployEvent>> recorded_deploy_rx;
    // ---- The lists' rules: whose skins they show, what a failure clears ----
    // What the running browse job lists: its failure empties that list (and
    // the file list under the skins), which is no longer known to be true.
    BrowseListing browse_listing = BrowseListing::None;
    std::string listing_server;  // server_key of the running list-skins job
    std::string skins_server;    // server_key `skins` was listed from; empty: never listed
    // The running deploy asked the server to create its skin; the next event
    // other than Failed or Stopped says it did, and the skin joins `skins`.
    bool deploy_creating_skin = false;
    // How often the log has been emptied: its lines since then are new ones,
    // whatever their texts, and the pane stamps them with their own times.
    std::uint64_t log_clears = 0;
    // ---- The targets file, the remembered form, several targets at once ----
    // The form's "CA file:" (TLS against its certificates alone, not the system's store).
    std::string ca_file;
    // QVS_PASSWORD as taken at start-up: the form's password when no target is chosen.
    std::optional<std::string> environment_password;
    WindowTargets targets;
    // Where the targets files are looked for again as the drop-down opens;
    // absent: the targets stay as read (tests fill them).
    std::optional<TargetsLookup> targets_lookup;
    // The target the form holds (absent: "(form)"), the connection values it
    // put in, where the password comes from (shown instead of the field), and
    // why the last choice could not be made.
    std::optional<std::string> chosen_target;
    std::optional<TargetFill> target_fill;
    std::string password_source;
    std::optional<std::string> target_problem;
    // Kept between runs: the window's size in points (0 until known) and
    // which sections are open, by their keys.
    WindowSize window_size;
    std::map<std::string, bool> open_sections;
    TargetDeploys target_deploys;
    // Last, so that it is the first to go: its end asks the jobs to stop and
    // waits for them while their receivers above still exist.
    JobOwner jobs;
};

// The error field of a section.
std::optional<std::string>& section_error(PelterApp& app, BrowseSection section);

// The initial state, with user and password from QVS_USER and QVS_PASSWORD;
// QVS_PASSWORD is taken out of the environment (call before any thread starts).
PelterApp make_initial_app();

std::expected<JobRequest, std::string> validate_settings(const PelterApp& app);

// Job starters (window thread; each returns at once).
void start_deploy_job(PelterApp& app, DeployKind kind);
// What Ctrl+Enter starts: the deploy of the folder's changes.
void deploy_changes(PelterApp& app);
void start_list_skins_job(PelterApp& app);
void start_list_files_job(PelterApp& app);
// Reads from the skin the file list was loaded for.
void start_read_file_job(PelterApp& app, const std::string& file_name);
void start_load_defaults_job(PelterApp& app);
void start_set_default_job(PelterApp& app);
// Publish: the chosen skin as the chosen default, keeping what it replaced;
// Roll back: the chosen default back to what its last publish replaced.
void start_publish_job(PelterApp& app);
void start_rollback_job(PelterApp& app);
// The roll-back preview for the form's server and the chosen default, made
// again when needed.
const RollbackPreview& rollback_preview(PelterApp& app);
// Asks the running deploy to stop: it sends no more files, waits for the
// answers of those on their way and ends with Stopped. Nothing when none runs.
void stop_deploy_job(PelterApp& app);

// The Watch toggle: the form's checks of a full deploy, an emptied log, then
// the watching job for the form's skin and folder. Turning it off asks the
// job to stop through the job owner; it ends with Stopped.
void start_watch_job(PelterApp& app);
void stop_watch_job(PelterApp& app);
// The plan of a full deploy of the form's skin and folder (with
// `changed_only`, as a deploy --changed would choose), a comparison of the
// skin with the folder, and a pull of the skin into `dir`: the form's checks
// of a full deploy (of browsing, for a pull), then the job on `plan_rx`,
// `verify_rx` or `pull_rx`. Each gives the job's id, for `jobs.request_stop`;
// none when it did not start (the log tells why).
std::optional<JobId> start_plan_job(PelterApp& app, bool changed_only);
std::optional<JobId> start_verify_job(PelterApp& app);
std::optional<JobId> start_pull_job(PelterApp& app, std::string dir, PullRule rule);
// One deploy per request at once, the folders walked once, on `targets_rx`
// with each event tagged by its request's index.
std::optional<JobId> start_target_deploys_job(PelterApp& app, std::vector<RecordedDeployRequest> targets);

// "Pull to folder...": the listed skin into `dir`, keeping local copies that
// differ (listed in browse_pull.kept); with `overwrite_kept`, just the files
// the last pull kept, overwritten. False when it did not start (the log tells why).
bool start_browse_pull(PelterApp& app, std::string dir, bool overwrite_kept = false);
void apply_browse_pull_event(PelterApp& app, PullEvent event);
std::size_t drain_pull_channel(PelterApp& app);
// ---- Preview, Deploy changes / Deploy all, the question, Verify ----
// Preview: the plan of Deploy changes for the form's skin and folder, shown
// in the plan view; it stores nothing.
void start_preview(PelterApp& app);
// Deploy changes (`changed_only`) and Deploy all, keeping the same record
// as the terminal's deploy. When the record does not name the form's folder
// as the one the skin was last deployed from, the plan runs first, and a
// skin the server already has waits for answer_deploy_question.
void request_deploy(PelterApp& app, bool changed_only);
// Continue (`go_on`) starts the deploy that was asked about; Cancel drops it.
void answer_deploy_question(PelterApp& app, bool go_on);
// Verify: the server's skin compared with the form's folder, shown in the plan view.
void start_verify(PelterApp& app);
// Asks the Preview or Verify running to stop.
void stop_plan_check(PelterApp& app);
inline bool plan_check_busy(const PelterApp& app) { return app.plan_view.planning || app.plan_view.verifying; }
void apply_plan_event(PelterApp& app, PlanEvent event);
void apply_verify_event(PelterApp& app, VerifyEvent event);
void apply_recorded_deploy_event(PelterApp& app, RecordedDeployEvent event);
// The plan, verify and recorded deploy channels, as drain_deploy_channel.
std::size_t drain_plan_channels(PelterApp& app);

// Whether the form is held: a deploy, a watch or a deploy to several targets runs.
inline bool form_held(const PelterApp& app) { return app.deploy_busy || app.watching || app.target_deploys.busy; }

// The server and port of the form, as a list of skins is keyed by them.
std::string server_key(const PelterApp& app);

// A problem of the form found at a start: the log line "error: MESSAGE",
// which is also the status line, as a failed deploy's is.
void show_form_error(PelterApp& app, std::string_view message);

// Applying one event to the state: log lines, status, results, busy flags.
void apply_deploy_event(PelterApp& app, DeployEvent event);
void apply_job_event(PelterApp& app, JobEvent event);
// One log line per event; a batch's line is also the status line.
void apply_watch_event(PelterApp& app, WatchEvent event);

// How often at most the line under the progress bar changes.
inline constexpr std::chrono::milliseconds TRANSFER_LINE_INTERVAL{250};

// The deploy's bytes done: those of the files the server has stored.
std::uint64_t deploy_bytes_done(const PelterApp& app);

// The part of the deploy done, from 0 to 1, as the bar shows it: by the
// bytes stored; by the files stored when they are all empty.
double deploy_fraction(const PelterApp& app);

// Samples the bytes done at `now` for the rate and, when the line under the
// bar is TRANSFER_LINE_INTERVAL old (or not made yet), makes it again.
void update_transfer_line(PelterApp& app, RateClock::time_point now);

// Applies every event waiting in `deploy_rx` (respectively `browse_rx`), in
// arrival order, without waiting; returns how many were applied. A receiver
// that is absent or whose job has ended gives 0 and stays in place.
std::size_t drain_deploy_channel(PelterApp& app);
std::size_t drain_browse_channel(PelterApp& app);
std::size_t drain_watch_channel(PelterApp& app);

}  // namespace pelter
