/*
 * Keeps the record of confirmed stores through one deploy: it is locked, loaded and given a
 * journal at the start, grows with each confirmed store, and is written out whole at the end.
 * These steps share one KeptRecord, whose empty optionals tell the later steps what could not be
 * had and must be passed over. Choosing the changed files stands apart: it only reads the record,
 * next to the server's list and the digests of the walked files.
 */
#include "engine/kept_record.hpp"

#include "pelter/skins.hpp"

#include <algorithm>
#include <utility>

namespace pelter {

RecordKey record_key(const JobRequest& settings) {
    return {settings.server, settings.port, settings.user, settings.skin_name};
}

namespace {

// Two runs of one key are kept apart; when the lock file cannot be used at
// all, the run goes on as it would without a record folder: warned.
std::expected<void, Error> take_lock(KeptRecord& kept, const RecordWaitHooks& hooks) {
    if (auto made = make_record_folder(*kept.folder); !made) {
        kept.warnings.push_back(error_text(made.error()));
        return {};
    }
    std::optional<std::string> wait_problem;
    RecordLockWait wait{.limit = record_wait_from_environment(wait_problem), .stop = hooks.stop};
    if (wait_problem) kept.warnings.push_back(*wait_problem);
    // Wrapped only when the caller set a hook, as calling an empty std::function would throw.
    if (hooks.waiting) wait.waiting = [&hooks](std::optional<long> holder) { hooks.waiting(record_wait_line(holder)); };
    auto lock = lock_record(lock_path(*kept.folder, kept.key), wait);
    if (lock) {
        kept.lock.emplace(std::move(*lock));
        return {};
    }
    if (lock.error().held_elsewhere) return std::unexpected(std::move(lock.error().error));
    kept.warnings.push_back(error_text(lock.error().error) +
                            "; another run of this record at the same time is not kept out");
    return {};
}

}  // namespace

std::expected<KeptRecord, Error> open_kept_record(const JobRequest& settings, const RecordWaitHooks& hooks) {
    KeptRecord kept;
    kept.key = record_key(settings);
    auto folder = record_folder_from_environment();
    if (!folder) {
        kept.warnings.push_back(error_text(folder.error()));
        return kept;
    }
    kept.folder = *folder;
    // The lock must come before the load: a record read earlier could lack what another run saves
    // before letting go, and this run's save would then write over it.
    if (auto locked = take_lock(kept, hooks); !locked) return std::unexpected(std::move(locked.error()));
    LoadedRecord loaded = load_record(*kept.folder, kept.key);
    kept.files = std::move(loaded.files);
    for (std::string& warning : loaded.warnings) kept.warnings.push_back(std::move(warning));
    auto journal = RecordJournal::open(*kept.folder, kept.key);
    if (journal) {
        kept.journal.emplace(std::move(*journal));
    } else {
        kept.warnings.push_back(error_text(journal.error()) + "; this deploy's stores are recorded only at its end");
    }
    return kept;
}

void keep_confirmed(KeptRecord& kept, const std::string& name, RecordedFile file) {
    if (kept.journal) {
        // The append comes before the insert below, which moves from `file`. The first failed
        // append drops the journal, so later stores go only into `files` and add no further
        // warning; the final save still has them.
        if (auto appended = kept.journal->append(name, file); !appended) {
            kept.warnings.push_back(error_text(appended.error()) +
                                    "; this deploy's stores are recorded only at its end");
            kept.journal.reset();
        }
    }
    kept.files.insert_or_assign(name, std::move(file));
}

void save_kept_record(KeptRecord& kept) {
    if (!kept.folder) return;
    // From here on the journal is absent, so a store confirmed after this would reach only
    // `files`.
    kept.journal.reset();
    if (auto saved = save_record(*kept.folder, kept.key, kept.files); !saved)
        kept.warnings.push_back(error_text(saved.error()));
}

std::expected<UploadChoice, Error> choose_changed(Session& session, const std::string& skin,
                                                  const std::vector<UploadItem>& items, const RecordedFiles& record) {
    auto listed = list_skin_files(session, skin);
    if (!listed) return std::unexpected(std::move(listed.error()));
    const auto digests = digest_items(items);
    static const std::vector<std::string> none_excluded;  // the walk has left the excluded out
    const DeployPlan plan = make_plan({.items = items,
                                       .digests = digests,
                                       .excluded = none_excluded,
                                       .record = record,
                                       .listed = *listed,
                                       .changed_only = true});
    UploadChoice choice;
    // Indexes into `items`, gathered in the plan's order: 4, 0, 2 are sorted to 0, 2, 4 before the
    // items are copied.
    std::vector<std::size_t> chosen;
    for (const PlannedFile& file : plan.files) {
        // An entry may have no walked item behind it; testing `item` first keeps the dereference
        // valid.
        if (file.upload && file.item) chosen.push_back(*file.item);
        if (file.kind == PlanKind::Unchanged) ++choice.unchanged;
    }
    // In the walk's order, as a full deploy sends them.
    std::ranges::sort(chosen);
    for (const std::size_t index : chosen) choice.items.push_back(items[index]);
    return choice;
}

}  // namespace pelter
