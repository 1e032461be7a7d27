// The job bodies. Each runs on a worker thread of its own with its own
// connection and reports through the sending end it is given.
#pragma once

#include "channel.hpp"
#include "events.hpp"
#include "pelter/session.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace pelter {

// The form's port rule: an optional "+", then decimal digits, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

struct UploadItem {
    std::string name;              // relative to the source folder, "/" between components
    std::filesystem::path path;    // full local path
    std::filesystem::path local;   // relative to the source folder, spelt as on disk
    std::uint64_t size = 0;        // when the folder was walked; 0 when it could not be had
};

// Regular files below `source_dir`, depth first; links below the root are neither
// followed nor uploaded. Errors: "walk: ..." or "prefix not found".
std::expected<std::vector<UploadItem>, Error> walk_source_dir(const std::string& source_dir);

// A walk with the ignore rules applied: the built-in list unless switched off,
// then the source folder's `.pelterignore`, then the options' patterns.
struct SourceTree {
    std::vector<UploadItem> items;
    // Links, other non-regular files and what vanished, in walk order.
    std::vector<SkippedEntry> skipped;
    // Upload names of what was kept home, in walk order; a folder's ends with "/".
    std::vector<std::string> excluded;
    std::uint64_t excluded_files = 0;
    std::uint64_t excluded_folders = 0;  // not entered, so their files are not counted
    ExcludeSources sources;
};

// Name of the ignore file at the top of a source folder.
inline constexpr std::string_view IGNORE_FILE_NAME = ".pelterignore";

// Where a test can change the folder while it is walked.
struct WalkHooks {
    // Called with each folder's path below the root before it is opened, and
    // with each regular file's before it is examined.
    std::function<void(const std::filesystem::path&)> before_opening;
};

// As walk_source_dir, without what the rules exclude; an excluded folder is
// not entered. A `.pelterignore` that exists but cannot be read, or is no
// regular file of at most MAX_SMALL_FILE_BYTES, fails the walk. A folder or
// file that vanishes while the folder is walked is skipped, not an error.
std::expected<SourceTree, Error> walk_source_tree(const std::string& source_dir,
                                                        const ExcludeOptions& options,
                                                        const WalkHooks& hooks = {});

// Different local files can get one upload name (`a\b` and `a/b`; bytes that are
// not UTF-8 all become U+FFFD), and one would silently replace the other. For each
// item, indexed as `items`: empty, or the error it fails with when its name is
// shared, "name collides with " and the other local paths.
std::vector<std::string> find_name_collisions(const std::vector<UploadItem>& items);

// Sends Connecting, then LoggedIn or Failed.
std::expected<Session, Error> connect_and_login(const ConnectionSettings& settings,
                                                      const Sender<DeployEvent>& events);

// What a deploy may be given beyond the window's full deploy (which uses neither).
struct UploadChoice {
    std::vector<UploadItem> items;  // to upload, in this order
    std::uint64_t unchanged = 0;    // left out as already on the server
    std::uint64_t vanished = 0;     // vanished while the folder was walked: each an error
};
struct DeployHooks {
    // Which of the walked files to upload, asked once the skin exists, on
    // the deploy's session (so that it can list the skin's files). Absent:
    // all of them. An error fails the deploy before any store.
    std::function<std::expected<UploadChoice, Error>(Session&, const std::vector<UploadItem>&)> choose;
    // Each store the server has confirmed, with the size and SHA-256 of the
    // bytes it was sent, on the job's thread as the answers come. Only when
    // set are the stores hashed.
    std::function<void(const UploadItem&, std::uint64_t size, const std::string& sha256)> confirmed;
    // The source folder as already walked (ignore rules applied), when one
    // walk serves the deploys of one folder to several servers. Absent: the
    // job walks `source_dir` itself.
    std::shared_ptr<const SourceTree> walked;
};

void run_deploy_job(Sender<DeployEvent> events, ConnectionSettings settings, DeployKind kind);
// The same, asked to stop through `stop`: it then sends no more stores,
// waits STOP_GRACE at most for the answers of those in flight, gives the
// connection up, never clears the cache (even when every store is already
// sent) and ends with Stopped, which counts the files stored, unconfirmed
// and not sent (a stop before the uploads ends so too, with none sent).
void run_stoppable_deploy_job(Sender<DeployEvent> events, ConnectionSettings settings, DeployKind kind,
                              std::stop_token stop);
// A full deploy with `hooks`, asked to stop as run_stoppable_deploy_job is.
void run_hooked_deploy_job(Sender<DeployEvent> events, ConnectionSettings settings, DeployHooks hooks,
                           std::stop_token stop);
// The steps of a full deploy after connect_and_login, on a session that
// stays the caller's: for a job that deploys again and again on one
// connection. A reconnect replaces `session` with the new connection.
void run_full_deploy_on(Session& session, const Sender<DeployEvent>& events, const ConnectionSettings& settings,
                        const DeployHooks& hooks, const std::stop_token& stop);
// Only the uploads of `chosen` and the cache clear that ends them, as a
// full deploy makes them once the skin exists.
void upload_and_clear(Session& session, const Sender<DeployEvent>& events, const ConnectionSettings& settings,
                      const UploadChoice& chosen, const DeployHooks& hooks, const std::stop_token& stop);
// The upload name of a path relative to the source folder, as the walk gives it.
std::string upload_name_of(const std::filesystem::path& relative);
void run_list_skins_job(Sender<JobEvent> events, ConnectionSettings settings);
void run_list_files_job(Sender<JobEvent> events, ConnectionSettings settings);
void run_read_file_job(Sender<JobEvent> events, std::string file_name, ConnectionSettings settings);
void run_load_defaults_job(Sender<JobEvent> events, ConnectionSettings settings);
void run_set_default_job(Sender<JobEvent> events, std::string skin, std::optional<std::string> domain,
                         ConnectionSettings settings);
// A publish of `skin` as the server-wide default (or `domain`'s), keeping
// what it replaced in the publish history; a roll-back of the last one.
// Both end with the server's defaults, as a set-default does.
void run_publish_job(Sender<JobEvent> events, std::string skin, std::optional<std::string> domain,
                     ConnectionSettings settings);
void run_rollback_job(Sender<JobEvent> events, std::optional<std::string> domain, ConnectionSettings settings);

}  // namespace pelter
