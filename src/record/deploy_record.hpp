// What pelter last stored on a server, per server, port, user and skin: each
// file's name, size and SHA-256. The server reports only names and sizes, so
// this is how a later deploy tells which files it need not send again.
//
// One record file per key below the record folder, named by the SHA-256 of
// the key (any byte may be in a skin or user name) and holding the key itself
// so that it can be checked. Beside it a journal takes one line per store
// the server has confirmed; loading folds the journal into the record, and
// saving writes a new record atomically and drops the journal. A deploy cut
// short (Ctrl-C, a crash, kill -9) thus keeps every store it had confirmed.
#pragma once

#include "pelter/error.hpp"
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pelter {

struct RecordKey {
    std::string server;
    std::uint16_t port = 0;
    std::string user;
    std::string skin;
};

struct RecordedFile {
    std::uint64_t size = 0;
    std::string sha256;  // 64 lowercase hex digits
    bool operator==(const RecordedFile&) const = default;
};

using RecordedFiles = std::map<std::string, RecordedFile>;  // by upload name

// $XDG_STATE_HOME/pelter when that is an absolute path, else
// $HOME/.local/state/pelter; an error when neither can be had.
std::expected<std::filesystem::path, Error> record_folder(const std::optional<std::string>& xdg_state_home,
                                                          const std::optional<std::string>& home);
// The same from the process environment.
std::expected<std::filesystem::path, Error> record_folder_from_environment();

std::filesystem::path record_path(const std::filesystem::path& folder, const RecordKey& key);
std::filesystem::path journal_path(const std::filesystem::path& folder, const RecordKey& key);
// The file whose lock one run at a time holds while it uses the key's record
// (see record_lock.hpp); it stays when the run ends.
std::filesystem::path lock_path(const std::filesystem::path& folder, const RecordKey& key);

// Makes the record folder and its missing parents, each readable by its owner only.
std::expected<void, Error> make_record_folder(const std::filesystem::path& folder);

struct LoadedRecord {
    RecordedFiles files;
    // A record or journal that could not be read or parsed counts as empty;
    // each such problem is one line here ("deploy record PATH: ...").
    std::vector<std::string> warnings;
};

// The record with its journal folded in; empty when there is none.
LoadedRecord load_record(const std::filesystem::path& folder, const RecordKey& key);

// Writes `files` as the key's record (folders made 0700, the file 0600)
// through a temporary file in the same folder, flushed to disk and renamed
// over the old one, so that a reader sees the old record or the new, never a
// part; then removes the journal, which the new record contains.
std::expected<void, Error> save_record(const std::filesystem::path& folder, const RecordKey& key,
                                       const RecordedFiles& files);

// The journal of confirmed stores, open for appending.
class RecordJournal {  // move-only
public:
    static std::expected<RecordJournal, Error> open(const std::filesystem::path& folder, const RecordKey& key);

    RecordJournal(RecordJournal&& other) noexcept;
    RecordJournal& operator=(RecordJournal&& other) noexcept;
    RecordJournal(const RecordJournal&) = delete;
    RecordJournal& operator=(const RecordJournal&) = delete;
    ~RecordJournal();

    // One line, in one write() and without fsync: thousands of files a second
    // stay cheap. A killed process loses nothing (the kernel has the line); a
    // machine that loses power may lose the last lines, whose files the next
    // deploy with --changed then simply uploads again.
    std::expected<void, Error> append(const std::string& name, const RecordedFile& file);

private:
    explicit RecordJournal(int fd) : fd_(fd) {}
    int fd_;
};

// The folder a key's skin was last deployed from, beside its record: the
// window asks before it pours another folder into a skin that already
// exists, and asks only once per skin and folder.
std::filesystem::path deployed_folder_path(const std::filesystem::path& folder, const RecordKey& key);
// The folder as saved (an absolute path); none when none was saved, or its
// file cannot be read or is not of this key.
std::optional<std::string> load_deployed_folder(const std::filesystem::path& folder, const RecordKey& key);
// Saves `source` (the folder deployed from, as given) as an absolute path.
std::expected<void, Error> save_deployed_folder(const std::filesystem::path& folder, const RecordKey& key,
                                                const std::filesystem::path& source);
// The form a folder is compared in: absolute, with "." and ".." and a
// trailing "/" gone, and links resolved where the folder exists.
std::string comparable_folder(const std::filesystem::path& source);

}  // namespace pelter
