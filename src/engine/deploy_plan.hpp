// What a deploy would do with each file: the decision of a deploy that sends
// only what changed, and the plan that shows it before anything is sent.
#pragma once

#include "record/deploy_record.hpp"
#include "local/ignore_rules.hpp"
#include "local/source_walk.hpp"
#include "pelter/parse.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelter {

// Remove: a server file the folder lacks, which a deploy with --delete
// removes (it takes the place of ServerOnly then, but for what stays).
enum class PlanKind { New, Changed, Unchanged, Excluded, ServerOnly, Skipped, Remove };

// "new", "changed", "unchanged", "excluded", "server-only", "skipped", "remove".
std::string_view plan_kind_word(PlanKind kind);

struct FileDecision {
    PlanKind kind;
    std::string_view reason;
    bool operator==(const FileDecision&) const = default;
};

// One local file: new when pelter has no record of storing it or the server
// does not list it; changed when its content is not what was recorded, or
// the server's size is not the recorded one (someone else stored it) or is
// not given; else unchanged. `local_sha256` is empty for a file that cannot
// be read, which counts as changed (its upload then fails with its error).
FileDecision decide_file(const RecordedFile* recorded, std::string_view local_sha256, const SkinFile* listed);

// Whether a deploy sends a file of this kind: with --changed only new and
// changed files, without it every file of the folder.
bool is_uploaded(PlanKind kind, bool changed_only);

struct PlannedFile {
    std::string name;
    PlanKind kind;
    std::string reason;
    std::uint64_t size = 0;  // the local size; for server-only files the server's (0 when not given)
    bool upload = false;
    std::optional<std::size_t> item;  // its index in PlanInputs::items; absent for the other kinds
    bool on_server = false;           // the server lists a file of this name: an upload overwrites it
};

struct DeployPlan {
    std::vector<PlannedFile> files;  // sorted by name
    bool changed_only = false;
};

inline const std::vector<SkippedEntry> NO_SKIPPED_ENTRIES;
inline const IgnoreRules NO_IGNORE_RULES;

struct PlanInputs {
    const std::vector<UploadItem>& items;  // the files the deploy would consider
    // Per item: its SHA-256, or the error that kept it from being read.
    const std::vector<std::expected<std::string, Error>>& digests;
    // Files of the folder that the ignore rules leave out.
    const std::vector<std::string>& excluded;
    // What the walk met and does not upload: links, FIFOs, devices, what vanished.
    const std::vector<SkippedEntry>& skipped = NO_SKIPPED_ENTRIES;
    const RecordedFiles& record;
    const std::vector<SkinFile>& listed;  // the server's list of the skin's files
    bool changed_only = false;
    // --delete: server-only files are to be removed, but for those the
    // folder's rules exclude (or a skipped entry keeps).
    bool remove_server_only = false;
    const IgnoreRules& rules = NO_IGNORE_RULES;
};

DeployPlan make_plan(const PlanInputs& inputs);

std::uint64_t count_kind(const DeployPlan& plan, PlanKind kind);
std::uint64_t count_uploads(const DeployPlan& plan);

// Each item's content hashed as it is read, one piece at a time.
std::vector<std::expected<std::string, Error>> digest_items(const std::vector<UploadItem>& items);

}  // namespace pelter
