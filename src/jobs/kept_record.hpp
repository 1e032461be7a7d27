// The record of what a deploy stored, kept up to date while the deploy runs,
// and the choice of only the files that changed (--changed). Shared by the
// command line's deploy and the watching job, which runs such deploys again
// and again on one connection.
#pragma once

#include "deploy_plan.hpp"
#include "deploy_record.hpp"
#include "jobs.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelter {

RecordKey record_key(const ConnectionSettings& settings);

// The record of one deploy's server, port, user and skin while it runs.
struct KeptRecord {
    std::optional<std::filesystem::path> folder;  // absent when there is none to keep it in
    RecordKey key;
    RecordedFiles files;                 // as loaded, with the stores of this deploy
    std::optional<RecordJournal> journal;  // absent when it could not be opened
    std::vector<std::string> warnings;   // for the operator; the deploy goes on without a record
};

// Loads the record (journal folded in) and opens the journal for this deploy's stores.
KeptRecord open_kept_record(const ConnectionSettings& settings);
// A store the server has confirmed: into the journal at once, and into `files`.
void keep_confirmed(KeptRecord& kept, const std::string& name, RecordedFile file);
// The new record, journal included, saved at the end of the deploy.
void save_kept_record(KeptRecord& kept);

// Of the walked files, those whose plan (against the record and the skin's
// list on `session`) says to upload with --changed; the rest count as unchanged.
std::expected<UploadChoice, Error> choose_changed(Session& session, const std::string& skin,
                                                        const std::vector<UploadItem>& items,
                                                        const RecordedFiles& record);

}  // namespace pelter
