// The deploy job: connect, make sure the skin exists, store its files, clear
// the server's skin cache; reports to the sink it is given, on the caller's
// thread.
#pragma once

#include "engine/events.hpp"
#include "engine/folder_walk.hpp"
#include "local/source_walk.hpp"
#include "pelter/session.hpp"
#include "runtime/event_sink.hpp"
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace pelter {

// What a deploy may be given beyond the window's full deploy (which uses neither).
struct UploadChoice {
    std::vector<UploadItem> items;  // to upload, in this order
    std::uint64_t unchanged = 0;    // left out as already on the server
    std::uint64_t vanished = 0;     // vanished while the folder was walked: each an error
    // With --delete: the skin's files to remove once every store has succeeded.
    std::vector<std::string> removals{};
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
    // Each file the server has removed (--delete), on the job's thread.
    std::function<void(const std::string& name)> removed;
    // The source folder's walk (ignore rules applied), begun by the caller
    // when one walk serves the deploys of one folder to several servers.
    // Absent: the job walks `source_dir` itself, while it connects.
    std::shared_ptr<FolderWalk> walked;
};

// What a deploy is asked to do: the job's request, which of the three
// deploys, and for a full one its hooks.
struct DeployRequest {
    JobRequest job;
    DeployKind kind = DeployKind::Full;
    DeployHooks hooks{};
};

// The deploy, on the caller's thread, reporting to `events`. Asked to stop
// through `stop`, it then sends no more stores, waits STOP_GRACE at most for
// the answers of those in flight, gives the connection up, never clears the
// cache (even when every store is already sent) and ends with Stopped, which
// counts the files stored, unconfirmed and not sent (a stop before the
// uploads ends so too, with none sent).
void run_deploy(const DeployRequest& request, const EventSink<DeployEvent>& events, std::stop_token stop = {});

// The steps of a full deploy once logged in, on a session that
// stays the caller's: for a job that deploys again and again on one
// connection. A reconnect replaces `session` with the new connection.
void run_full_deploy_on(Session& session, const EventSink<DeployEvent>& events, const JobRequest& settings,
                        const DeployHooks& hooks, const std::stop_token& stop);
// Only the uploads of `chosen` and the cache clear that ends them, as a
// full deploy makes them once the skin exists.
void upload_and_clear(Session& session, const EventSink<DeployEvent>& events, const JobRequest& settings,
                      const UploadChoice& chosen, const DeployHooks& hooks, const std::stop_token& stop);

}  // namespace pelter
