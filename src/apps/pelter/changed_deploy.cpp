/*
 * Works out what a deploy would do and returns it as a plan. The local tree is walked and the
 * record loaded before the connection is opened, so an unreadable source folder ends the run
 * without contacting the server. One session then serves both the login and the listing, and tree,
 * record and listing meet in make_plan. An error at any of these steps is returned, except a
 * record folder that cannot be determined, which only adds a warning.
 */
#include "apps/pelter/changed_deploy.hpp"

#include "apps/pelter/commands.hpp"
#include "text/event_text.hpp"
#include "pelter/skins.hpp"

#include <algorithm>
#include <utility>

namespace pelter {
namespace {

DeployPlan plan_for(const SourceTree& tree, const RecordedFiles& record, const std::vector<SkinFile>& listed,
                    bool changed_only) {
    const auto digests = digest_items(tree.items);
    return make_plan({.items = tree.items,
                      .digests = digests,
                      .excluded = tree.excluded,
                      .skipped = tree.skipped,
                      .record = record,
                      .listed = listed,
                      .changed_only = changed_only});
}

// The deploy's own connect lines, as pull shows them.
std::expected<Session, Error> connect_for_plan(const JobRequest& settings, Progress& progress) {
    auto [sender, receiver] = make_channel<DeployEvent>();
    auto session = connect_and_login(settings, sender);
    // Events are drained after connect_and_login has returned, so the lines appear together once
    // the attempt is over, also when it failed.
    while (auto event = receiver.try_receive()) {
        // The failure already travels to the caller as the error in `session`, so its event gets
        // no progress line.
        if (std::holds_alternative<DeployEvent::Failed>(event->value)) continue;
        if (auto line = deploy_event_line(*event, settings.skin_name, connecting_to(settings))) progress_line(progress, *line);
    }
    return session;
}

// The skin's files, or none when the server has no skin of that name.
std::expected<std::optional<std::vector<SkinFile>>, Error> list_if_there(Session& session,
                                                                                const std::string& skin) {
    auto skins = list_skins(session);
    if (!skins) return std::unexpected(std::move(skins.error()));
    // An absent skin is a success with an empty optional, which keeps it apart from an existing
    // skin whose file list is empty.
    if (std::ranges::find(*skins, skin) == skins->end()) return std::optional<std::vector<SkinFile>>();
    auto files = list_skin_files(session, skin);
    if (!files) return std::unexpected(std::move(files.error()));
    return std::optional(std::move(*files));
}

}  // namespace

std::expected<PlanResult, Error> plan_deploy(const JobRequest& settings, bool changed_only,
                                                   Progress& progress, std::vector<std::string>& warnings) {
    auto tree = walk_source_tree(settings.source_dir, settings.excludes);
    if (!tree) return std::unexpected(std::move(tree.error()));
    RecordedFiles record;
    if (auto folder = record_folder_from_environment(); folder) {
        LoadedRecord loaded = load_record(*folder, record_key(settings));
        record = std::move(loaded.files);
        warnings.insert(warnings.end(), loaded.warnings.begin(), loaded.warnings.end());
    } else {
        // Without a record folder `record` stays empty and planning goes on.
        warnings.push_back(error_text(folder.error()));
    }
    auto session = connect_for_plan(settings, progress);
    if (!session) return std::unexpected(std::move(session.error()));
    progress_line(progress, list_files_start_line(settings.skin_name));
    auto listed = list_if_there(*session, settings.skin_name);
    if (!listed) return std::unexpected(std::move(listed.error()));
    // A named constant lets the conditional below yield a reference to either list; a temporary in
    // its place would make it copy the listing.
    static const std::vector<SkinFile> none;
    return PlanResult{plan_for(*tree, record, listed->has_value() ? **listed : none,
                               changed_only),
                      listed->has_value()};
}

}  // namespace pelter
