/*
 * Compares a folder's files with the record of earlier deploys and the server's list, and gives
 * each name a kind, a reason and an upload flag. digest_items hashes the files first; make_plan
 * then pairs those digests with the items by index and has decide_file judge each one. Excluded
 * and skipped entries follow, and what the server lists beyond all of these goes to
 * server_only_file, which decides between keeping and removing. The counting functions read the
 * finished plan.
 */
#include "engine/deploy_plan.hpp"

#include "engine/remove_server_only.hpp"
#include "local/file_digest.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace pelter {

std::string_view plan_kind_word(PlanKind kind) {
    switch (kind) {
        case PlanKind::New: return "new";
        case PlanKind::Changed: return "changed";
        case PlanKind::Unchanged: return "unchanged";
        case PlanKind::Excluded: return "excluded";
        case PlanKind::ServerOnly: return "server-only";
        case PlanKind::Skipped: return "skipped";
        case PlanKind::Remove: return "remove";
    }
    return "";
}

namespace {

std::string_view skip_reason_text(SkipReason reason) {
    switch (reason) {
        case SkipReason::SymbolicLink: return "symbolic link: never followed";
        case SkipReason::NotRegular: return "not a regular file";
        case SkipReason::Vanished: return "vanished while the folder was walked";
    }
    return "";
}

// A server file the folder lacks: removed with --delete unless kept there.
PlannedFile server_only_file(const PlanInputs& inputs, const SkinFile& file) {
    PlannedFile planned{file.name,
                        PlanKind::ServerOnly,
                        "not in the folder; deploy --delete removes it",
                        file.size.value_or(0),
                        false,
                        std::nullopt,
                        true};
    if (!inputs.remove_server_only) return planned;
    // Asked even though make_plan has already set aside the excluded files found in the folder: a
    // rule can also match a server file with no local copy, and that one must not become Remove.
    if (kept_on_server(file.name, inputs.rules, inputs.skipped)) {
        planned.reason =
            "not in the folder; kept on the server: the ignore rules exclude it or a skipped entry "
            "holds its place";
        return planned;
    }
    planned.kind = PlanKind::Remove;
    planned.reason = "not in the folder; removed after the uploads";
    return planned;
}

}  // namespace

// The order of the checks matters: both null cases return before the pointers are read, and an
// unreadable file is New if unlisted or unrecorded, Changed otherwise. With equal digests, a
// recorded size of 120 against a listed 130 gives Changed; 120 against 120 gives Unchanged.
FileDecision decide_file(const RecordedFile* recorded, std::string_view local_sha256, const SkinFile* listed) {
    if (listed == nullptr) return {PlanKind::New, "not on the server"};
    if (recorded == nullptr) return {PlanKind::New, "not stored by pelter before"};
    if (local_sha256.empty()) return {PlanKind::Changed, "cannot be read"};
    if (local_sha256 != recorded->sha256) return {PlanKind::Changed, "content differs from the last deploy"};
    if (!listed->size) return {PlanKind::Changed, "server gives no size"};
    if (*listed->size != recorded->size) return {PlanKind::Changed, "changed on the server"};
    return {PlanKind::Unchanged, "as stored by the last deploy"};
}

// The switch has no default case, so a compiler with switch warnings on can point out a new kind
// that lacks an answer here.
bool is_uploaded(PlanKind kind, bool changed_only) {
    switch (kind) {
        case PlanKind::New:
        case PlanKind::Changed: return true;
        case PlanKind::Unchanged: return !changed_only;
        case PlanKind::Excluded:
        case PlanKind::ServerOnly:
        case PlanKind::Skipped:
        case PlanKind::Remove: return false;
    }
    return false;
}

DeployPlan make_plan(const PlanInputs& inputs) {
    std::unordered_map<std::string_view, const SkinFile*> listed;
    // Keys and pointers refer into `inputs.listed`, which must stay unaltered during the call. If
    // a name is listed twice, emplace keeps the first.
    for (const SkinFile& file : inputs.listed) listed.emplace(file.name, &file);
    std::unordered_set<std::string_view> in_folder;

    DeployPlan plan;
    plan.changed_only = inputs.changed_only;
    for (std::size_t i = 0; i < inputs.items.size(); ++i) {
        const UploadItem& item = inputs.items[i];
        in_folder.insert(item.name);
        const auto recorded = inputs.record.find(item.name);
        const auto on_server = listed.find(item.name);
        // Needs one digest per item in the same order, as digest_items returns them.
        const auto& digest = inputs.digests[i];
        const FileDecision decision = decide_file(recorded == inputs.record.end() ? nullptr : &recorded->second,
                                                  digest ? std::string_view(*digest) : std::string_view(),
                                                  on_server == listed.end() ? nullptr : on_server->second);
        std::string reason(decision.reason);
        // The read error is added to whichever reason was chosen, so an unreadable file the server
        // lacks reads "not on the server: " and then the error.
        if (!digest) reason += ": " + error_text(digest.error());
        plan.files.push_back({item.name, decision.kind, std::move(reason), item.size,
                              is_uploaded(decision.kind, inputs.changed_only), i, on_server != listed.end()});
    }
    for (const std::string& name : inputs.excluded) {
        // Marks the name as present locally; otherwise the last loop would list an excluded file
        // again as server-only, or even as one to remove.
        in_folder.insert(name);
        const bool on_server = listed.contains(name);
        plan.files.push_back(
            {name, PlanKind::Excluded,
             on_server ? "left out by the ignore rules; still on the server" : "left out by the ignore rules", 0, false,
             std::nullopt, on_server});
    }
    for (const SkippedEntry& entry : inputs.skipped) {
        in_folder.insert(entry.name);
        plan.files.push_back({entry.name, PlanKind::Skipped, std::string(skip_reason_text(entry.reason)), 0, false,
                              std::nullopt, listed.contains(entry.name)});
    }
    for (const SkinFile& file : inputs.listed) {
        if (in_folder.contains(file.name)) continue;
        plan.files.push_back(server_only_file(inputs, file));
    }
    // Names compare byte by byte, so "Z.css" comes before "a.css"; entries of equal name keep the
    // order in which they were added.
    std::ranges::stable_sort(plan.files, {}, &PlannedFile::name);
    return plan;
}

std::uint64_t count_kind(const DeployPlan& plan, PlanKind kind) {
    return static_cast<std::uint64_t>(std::ranges::count(plan.files, kind, &PlannedFile::kind));
}

std::uint64_t count_uploads(const DeployPlan& plan) {
    // Counts the flag, not the kinds: 2 new and 3 unchanged files give 5 uploads, or 2 when
    // `changed_only` is set.
    return static_cast<std::uint64_t>(std::ranges::count(plan.files, true, &PlannedFile::upload));
}

std::vector<std::expected<std::string, Error>> digest_items(const std::vector<UploadItem>& items) {
    std::vector<std::expected<std::string, Error>> digests;
    digests.reserve(items.size());
    // A file that cannot be read leaves its error in its slot and the loop goes on, which keeps
    // the indexes in step with `items`.
    for (const UploadItem& item : items) digests.push_back(sha256_hex_of_file(item.path));
    return digests;
}

}  // namespace pelter
