#include "engine/recorded_deploy_job.hpp"

#include "engine/kept_record.hpp"
#include "runtime/job_guard.hpp"

#include <optional>
#include <set>
#include <utility>

namespace pelter {
namespace {

// Each event built from its alternative in place.
template <class Step>
void report(const EventSink<RecordedDeployEvent>& events, Step step) {
    events.send(RecordedDeployEvent{std::move(step)});
}

void report_warnings(const EventSink<RecordedDeployEvent>& events, std::vector<std::string> warnings) {
    for (std::string& warning : warnings) report(events, RecordedDeployEvent::RecordWarning{std::move(warning)});
}

DeployHooks record_hooks(const RecordedDeployRequest& request, KeptRecord& kept) {
    DeployHooks hooks;
    hooks.walked = request.walked;
    hooks.confirmed = [&kept](const UploadItem& item, std::uint64_t size, const std::string& sha256) {
        keep_confirmed(kept, item.name, {size, sha256});
    };
    // A removed file is no longer the server's: the record forgets it.
    hooks.removed = [&kept](const std::string& name) { kept.files.erase(name); };
    if (request.changed_only) {
        hooks.choose = [&kept, skin = request.job.skin_name](Session& session, const std::vector<UploadItem>& items) {
            return choose_changed(session, skin, items, kept.files);
        };
    }
    return hooks;
}

// The deploy's events passed on; what it stored is kept for the read-back,
// and its counts when it ended with Done.
struct DeployFollow {
    std::set<std::string> stored;
    std::optional<DeployEvent::Done> done;
    bool failed = false;
};

// A file that is not as stored is one more error of the deploy, and no
// longer counted as uploaded once it was read (a failed read proves nothing).
void count_not_as_stored(DeployEvent::Done& counts, const VerifyProblem& problem) {
    ++counts.errors;
    if (counts.uploaded > 0 && problem.kind != VerifyProblem::Kind::Failed) --counts.uploaded;
}

void read_back(const RecordedDeployRequest& request, DeployFollow& follow, KeptRecord& kept,
               const EventSink<RecordedDeployEvent>& events, const std::stop_token& stop) {
    report(events, RecordedDeployEvent::ReadingBack{follow.stored.size()});
    DeployEvent::Done counts = *follow.done;
    const EventSink<VerifyEvent> read_events([&](VerifyEvent event) {
        if (auto* found = std::get_if<VerifyEvent::Problem>(&event.value)) {
            kept.files.erase(found->problem.name);
            count_not_as_stored(counts, found->problem);
            std::string error = read_back_error(found->problem);
            return report(events, RecordedDeployEvent::NotAsStored{std::move(found->problem), std::move(error)});
        }
        if (auto* failed = std::get_if<VerifyEvent::Failed>(&event.value))
            failed->error = in_step(std::move(failed->error), "read back");
        const bool ended = std::holds_alternative<VerifyEvent::Done>(event.value);
        report(events, RecordedDeployEvent::ReadBack{std::move(event)});
        if (ended) report(events, RecordedDeployEvent::ReadBackCounted{counts});
    });
    call_guarded(read_events, [&] { run_read_back(request.job, follow.stored, read_events, stop); });
}

// A deploy that ran to its end names its folder beside the record: the
// skin now holds that folder's files, and the window need not ask before
// the next deploy of the same folder into it.
void keep_deployed_folder(const JobRequest& job, KeptRecord& kept) {
    if (!kept.folder) return;
    if (auto saved = save_deployed_folder(*kept.folder, kept.key, job.source_dir); !saved)
        kept.warnings.push_back(error_text(saved.error()));
}

}  // namespace

void run_recorded_deploy(const RecordedDeployRequest& request, const EventSink<RecordedDeployEvent>& events,
                         std::stop_token caller_stop) {
    // One token for the steps below, asked by either stop.
    std::stop_source either;
    const std::stop_callback by_caller(caller_stop, [&either] { either.request_stop(); });
    const std::stop_callback by_own(request.own_stop, [&either] { either.request_stop(); });
    const std::stop_token stop = either.get_token();
    auto opened = open_kept_record(request.job, {.waiting = [&events](const std::string& line) {
                                       report(events, RecordedDeployEvent::RecordWaiting{line});
                                   }});
    if (!opened) return report(events, RecordedDeployEvent::Failed{std::move(opened.error())});
    KeptRecord& kept = *opened;
    report_warnings(events, std::exchange(kept.warnings, {}));
    DeployFollow follow;
    const EventSink<DeployEvent> deploy_events([&](DeployEvent event) {
        if (auto* file_stored = std::get_if<DeployEvent::Stored>(&event.value))
            if (request.read_back) follow.stored.insert(file_stored->name);
        if (auto* end = std::get_if<DeployEvent::Done>(&event.value)) follow.done = *end;
        if (std::holds_alternative<DeployEvent::Failed>(event.value)) follow.failed = true;
        report(events, RecordedDeployEvent::Deploy{std::move(event)});
    });
    // An exception ends the deploy as a failure; the record still keeps what was confirmed.
    call_guarded(deploy_events, [&] {
        run_deploy({.job = request.job, .kind = DeployKind::Full, .hooks = record_hooks(request, kept)}, deploy_events,
                   stop);
    });
    // Not read back after a stop: a stop means nothing more goes to the server.
    if (request.read_back && follow.done && !follow.failed) read_back(request, follow, kept, events, stop);
    save_kept_record(kept);
    if (follow.done) keep_deployed_folder(request.job, kept);
    report_warnings(events, std::move(kept.warnings));
}

}  // namespace pelter
