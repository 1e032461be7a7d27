/*
 * Chooses what a deploy has to send by comparing the source items with a local record of earlier
 * stores and the server's listing. The record is opened first, given each confirmed store, and
 * saved at the end, with a journal taking the stores in between. Trouble with the record only adds
 * warnings, while a failed listing or login is returned as an error. plan_deploy runs the same
 * comparison and returns the plan without uploading.
 */
#include "changed_deploy.hpp"

#include "event_text.hpp"
#include "pelter/skins.hpp"

#include <algorithm>
#include <utility>

namespace pelter {
namespace {

// `excluded`: what the ignore rules left home, as the walk names it.
DeployPlan plan_for(const std::vector<UploadItem>& items, const std::vector<std::string>& excluded,
                    const RecordedFiles& record, const std::vector<SkinFile>& listed, bool changed_only) {
    const auto digests = digest_items(items);
    return make_plan({.items = items,
                      .digests = digests,
                      .excluded = excluded,
                      .record = record,
                      .listed = listed,
                      .changed_only = changed_only});
}

// The deploy's own connect lines, as pull shows them.
std::expected<Session, Error> connect_for_plan(const ConnectionSettings& settings, Progress& progress) {
    // The login runs on this thread and its events wait in the channel, so they are shown only
    // once it has returned. try_receive does not block, so the loop ends when the queue is empty.
    auto [sender, receiver] = make_channel<DeployEvent>();
    auto session = connect_and_login(settings, sender);
    while (auto event = receiver.try_receive()) {
        // The failure is already in the returned session's error, and showing the event too would
        // report it twice.
        if (std::holds_alternative<DeployEvent::Failed>(event->value)) continue;
        if (auto line = deploy_event_line(*event, settings.skin_name)) progress_line(progress, *line);
    }
    return session;
}

// The skin's files, or none when the server has no skin of that name.
std::expected<std::optional<std::vector<SkinFile>>, Error> list_if_there(Session& session,
                                                                                const std::string& skin) {
    // An empty optional means there is no such skin, an empty list means a skin without files.
    // Looking the name up first keeps a missing skin apart from a listing that failed.
    auto skins = list_skins(session);
    if (!skins) return std::unexpected(std::move(skins.error()));
    if (std::ranges::find(*skins, skin) == skins->end()) return std::optional<std::vector<SkinFile>>();
    auto files = list_skin_files(session, skin);
    if (!files) return std::unexpected(std::move(files.error()));
    return std::optional(std::move(*files));
}

}  // namespace

// The same skin on another server, port or user gets a key of its own. The source folder is not
// part of the key, so deploys from two folders to one skin share a record.
RecordKey record_key(const ConnectionSettings& settings) {
    return {settings.server, settings.port, settings.user, settings.skin_name};
}

KeptRecord open_kept_record(const ConnectionSettings& settings) {
    KeptRecord kept;
    kept.key = record_key(settings);
    auto folder = record_folder_from_environment();
    // Without a folder the record starts empty and kept.folder stays unset, which later turns
    // save_kept_record into a no-op.
    if (!folder) {
        kept.warnings.push_back(error_text(folder.error()));
        return kept;
    }
    kept.folder = *folder;
    LoadedRecord loaded = load_record(*kept.folder, kept.key);
    kept.files = std::move(loaded.files);
    kept.warnings = std::move(loaded.warnings);
    auto journal = RecordJournal::open(*kept.folder, kept.key);
    if (journal) {
        kept.journal.emplace(std::move(*journal));
    } else {
        kept.warnings.push_back(error_text(journal.error()) + "; this deploy's stores are recorded only at its end");
    }
    return kept;
}

// Call once the server has confirmed the store. A failed append drops the journal, so the warning
// is given once and later stores skip it; the file still enters kept.files for the save at the
// end.
void keep_confirmed(KeptRecord& kept, const std::string& name, RecordedFile file) {
    if (kept.journal) {
        if (auto appended = kept.journal->append(name, file); !appended) {
            kept.warnings.push_back(error_text(appended.error()) + "; this deploy's stores are recorded only at its end");
            kept.journal.reset();
        }
    }
    // Moved only here, because the append above still needs the file.
    kept.files.insert_or_assign(name, std::move(file));
}

void save_kept_record(KeptRecord& kept) {
    if (!kept.folder) return;
    // Closes the journal before saving. Nothing is lost by it, since kept.files already holds each
    // store the journal was given.
    kept.journal.reset();
    if (auto saved = save_record(*kept.folder, kept.key, kept.files); !saved) kept.warnings.push_back(error_text(saved.error()));
}

std::expected<UploadChoice, Error> choose_changed(Session& session, const std::string& skin,
                                                        const std::vector<UploadItem>& items,
                                                        const RecordedFiles& record) {
    auto listed = list_skin_files(session, skin);
    if (!listed) return std::unexpected(std::move(listed.error()));
    const DeployPlan plan = plan_for(items, {}, record, *listed, true);  // the walk has left the excluded out
    UploadChoice choice;
    std::vector<std::size_t> chosen;
    for (const PlannedFile& file : plan.files) {
        // An item is an index into items and may be unset, so it is tested before use. Planned
        // files that are neither to be uploaded nor unchanged leave no trace in the choice.
        if (file.upload && file.item) chosen.push_back(*file.item);
        if (file.kind == PlanKind::Unchanged) ++choice.unchanged;
    }
    // In the walk's order, as a full deploy sends them.
    std::ranges::sort(chosen);
    for (const std::size_t index : chosen) choice.items.push_back(items[index]);
    return choice;
}

std::expected<PlanResult, Error> plan_deploy(const ConnectionSettings& settings, bool changed_only,
                                                   Progress& progress, std::vector<std::string>& warnings) {
    // The walk comes before the connection, so an unreadable source folder fails without
    // contacting the server.
    auto tree = walk_source_tree(settings.source_dir, settings.excludes);
    if (!tree) return std::unexpected(std::move(tree.error()));
    RecordedFiles record;
    // No record folder means planning against an empty record, with a warning.
    if (auto folder = record_folder_from_environment(); folder) {
        LoadedRecord loaded = load_record(*folder, record_key(settings));
        record = std::move(loaded.files);
        warnings.insert(warnings.end(), loaded.warnings.begin(), loaded.warnings.end());
    } else {
        warnings.push_back(error_text(folder.error()));
    }
    auto session = connect_for_plan(settings, progress);
    if (!session) return std::unexpected(std::move(session.error()));
    progress_line(progress, list_files_start_line(settings.skin_name));
    auto listed = list_if_there(*session, settings.skin_name);
    if (!listed) return std::unexpected(std::move(listed.error()));
    // A named empty list makes both arms of the choice below lvalues, so the listing is passed by
    // reference and not copied. A skin the server lacks is thus planned against no files, and the
    // result's second member tells the caller so.
    static const std::vector<SkinFile> none;
    return PlanResult{plan_for(tree->items, tree->excluded, record, listed->has_value() ? **listed : none,
                               changed_only),
                      listed->has_value()};
}

}  // namespace pelter
