// The record of what a deploy stored, kept up to date while the deploy runs,
// and the choice of only the files that changed (--changed). Shared by the
// command line's deploy and the watching job, which runs such deploys again
// and again on one connection.
#pragma once

#include "engine/deploy_plan.hpp"
#include "record/deploy_record.hpp"
#include "local/source_walk.hpp"
#include "engine/deploy_job.hpp"
#include "record/record_lock.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace pelter {

RecordKey record_key(const JobRequest& settings);

// The record of one deploy's server, port, user and skin while it runs.
struct KeptRecord {
    // Held from before the record is loaded until this ends, after the last
    // save: first, so that it is released last. Absent when there is no
    // folder, or the lock file could not be used (a warning says so).
    std::optional<RecordLock> lock;
    std::optional<std::filesystem::path> folder;  // absent when there is none to keep it in
    RecordKey key;
    RecordedFiles files;                   // as loaded, with the stores of this deploy
    std::optional<RecordJournal> journal;  // absent when it could not be opened
    std::vector<std::string> warnings;     // for the operator; the deploy goes on without a record
};

// What the run that opens a record hears while another run holds it.
struct RecordWaitHooks {
    // Once, when the wait begins: the line to show (record_wait_line).
    std::function<void(const std::string& line)> waiting{};
    std::stop_token stop{};
};

// Takes the record's lock, waiting for another run that holds it (as long as
// PELTER_RECORD_WAIT says, else DEFAULT_RECORD_WAIT), then loads the record
// (journal folded in) and opens the journal for this deploy's stores. An
// error only when another run held the lock past the wait, or the wait was
// stopped; every other problem of the record is a warning and the deploy
// goes on without it.
std::expected<KeptRecord, Error> open_kept_record(const JobRequest& settings, const RecordWaitHooks& hooks = {});
// A store the server has confirmed: into the journal at once, and into `files`.
void keep_confirmed(KeptRecord& kept, const std::string& name, RecordedFile file);
// The new record, journal included, saved at the end of the deploy.
void save_kept_record(KeptRecord& kept);

// Of the walked files, those whose plan (against the record and the skin's
// list on `session`) says to upload with --changed; the rest count as unchanged.
std::expected<UploadChoice, Error> choose_changed(Session& session, const std::string& skin,
                                                  const std::vector<UploadItem>& items, const RecordedFiles& record);

}  // namespace pelter
