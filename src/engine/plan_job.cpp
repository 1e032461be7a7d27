#include "engine/plan_job.hpp"

#include "engine/job_session.hpp"
#include "engine/kept_record.hpp"
#include "engine/remove_server_only.hpp"
#include "engine/remove_server_only.hpp"
#include "pelter/skins.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace pelter {
namespace {

// Each event built from its alternative in place.
template <class Step>
void report(const EventSink<PlanEvent>& events, Step step) {
    events.send(PlanEvent{std::move(step)});
}

// What the record holds for the request's server, port, user and skin; what
// keeps it from being read is a warning, and the plan goes on without it.
RecordedFiles load_recorded(const JobRequest& job, const EventSink<PlanEvent>& events) {
    auto folder = record_folder_from_environment();
    if (!folder) {
        report(events, PlanEvent::Warning{error_text(folder.error())});
        return {};
    }
    LoadedRecord loaded = load_record(*folder, record_key(job));
    for (std::string& warning : loaded.warnings) report(events, PlanEvent::Warning{std::move(warning)});
    return std::move(loaded.files);
}

// The skin's files, or none when the server has no skin of that name.
std::expected<std::optional<std::vector<SkinFile>>, Error> list_if_there(Session& session, const std::string& skin) {
    auto skins = list_skins(session);
    if (!skins) return std::unexpected(std::move(skins.error()));
    if (std::ranges::find(*skins, skin) == skins->end()) return std::optional<std::vector<SkinFile>>();
    auto files = list_skin_files(session, skin);
    if (!files) return std::unexpected(std::move(files.error()));
    return std::optional(std::move(*files));
}

DeployPlan plan_for(const SourceTree& tree, const RecordedFiles& record, const std::vector<SkinFile>& listed,
                    bool changed_only, bool remove_server_only) {
    const auto digests = digest_items(tree.items);
    return make_plan({.items = tree.items,
                      .digests = digests,
                      .excluded = tree.excluded,
                      .skipped = tree.skipped,
                      .record = record,
                      .listed = listed,
                      .changed_only = changed_only,
                      .remove_server_only = remove_server_only,
                      .rules = tree.rules});
}

}  // namespace

void run_plan(const PlanRequest& request, const EventSink<PlanEvent>& events, std::stop_token stop) {
    const JobRequest& job = request.job;
    // The folder first: a folder that cannot be read needs no connection.
    auto tree = walk_source_tree(job.source_dir, job.excludes);
    if (!tree) return report(events, PlanEvent::Failed{std::move(tree.error())});
    const RecordedFiles record = load_recorded(job, events);
    if (stop.stop_requested()) return report(events, PlanEvent::Stopped{});
    report(events, PlanEvent::Connecting{});
    auto session = open_logged_in_session(job);
    if (!session) return report(events, PlanEvent::Failed{std::move(session.error())});
    report(events, PlanEvent::LoggedIn{});
    if (stop.stop_requested()) return report(events, PlanEvent::Stopped{});
    report(events, PlanEvent::ListingFiles{});
    auto listed = list_if_there(*session, job.skin_name);
    if (!listed) return report(events, PlanEvent::Failed{std::move(listed.error())});
    static const std::vector<SkinFile> none;
    const std::vector<SkinFile>& files = listed->has_value() ? **listed : none;
    DeployPlan plan = plan_for(*tree, record, files, request.changed_only, job.delete_server_only);
    // The plan shows the removals all the same; the deploy itself would stop before them.
    if (auto refused = removal_refusal(count_kind(plan, PlanKind::Remove), files.size(), job.max_delete, job.skin_name))
        report(events, PlanEvent::Warning{"the deploy would be refused: " + error_text(*refused)});
    report(events, PlanEvent::Planned{PlanResult{std::move(plan), listed->has_value()}});
}

}  // namespace pelter
