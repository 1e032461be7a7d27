/*
 * Keeps on disk, for each server, port, user and skin, the size and SHA-256 of files by name, and
 * a source folder. File entries live in a record that is replaced as a whole and in a journal that
 * grows by a line per append; load_record reads the record first and applies the journal over it.
 * save_record writes a full set and then removes the journal, so the set it is given must already
 * hold the journal's entries. The file names come from a digest of the key line that also stands
 * in the headers, and content under a different header is not used.
 */
#include "record/deploy_record.hpp"

#include "record/state_file.hpp"

#include "config/environment.hpp"
#include "local/file_digest.hpp"
#include "local/local_file.hpp"
#include "pelter/error.hpp"
#include "pelter/utf8.hpp"

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelter {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view VERSION_LINE = "pelter deploy record 1";

// Upper-case digits are refused, so a digest has one spelling and can be compared as text.
bool is_sha256_hex(std::string_view word) {
    return word.size() == 64 && word.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Feeds both the headers and key_digest: a change to this format changes the file names too, and
// what was saved before is no longer found.
std::string key_line(const RecordKey& key) {
    return "key " + state_field(key.server) + " " + std::to_string(key.port) + " " + state_field(key.user) + " " +
           state_field(key.skin);
}

std::string header(const RecordKey& key) { return std::string(VERSION_LINE) + "\n" + key_line(key) + "\n"; }

// Serves record and journal alike, and must stay in step with parse_file_line. The digest is
// written unchecked, but reading demands 64 lower-case hex digits; a bad one would make a whole
// record unreadable.
std::string file_line(const std::string& name, const RecordedFile& file) {
    return "file " + state_field(name) + " " + std::to_string(file.size) + " " + file.sha256 + "\n";
}

// One "file NAME SIZE SHA256" line.
std::optional<std::pair<std::string, RecordedFile>> parse_file_line(std::string_view line) {
    const auto words = state_words(line);
    // Exactly four words are required, so a name has to stay one word in its written form.
    if (words.size() != 4 || words[0] != "file" || !is_sha256_hex(words[3])) return std::nullopt;
    auto name = read_state_field(words[1]);
    const auto size = state_number(words[2]);
    if (!name || !size) return std::nullopt;
    return std::pair{std::move(*name), RecordedFile{*size, std::string(words[3])}};
}

// A path is raw bytes on Linux and need not be UTF-8; each bad sequence shows as U+FFFD in
// messages.
std::string shown(const fs::path& path) { return to_utf8_lossy(path.native()); }

std::string record_step(const fs::path& path) { return "deploy record " + shown(path); }

std::string problem(const fs::path& path, std::string_view what) {
    return record_step(path) + ": " + std::string(what);
}

// A failure of the file at `path`: its error, in the step that names it.
Error problem(const fs::path& path, Error error) { return in_step(std::move(error), record_step(path)); }

Error local_error(int number) { return system_error(ErrorKind::LocalFile, number); }

Error local_error(std::string detail) { return make_error(ErrorKind::LocalFile, std::move(detail)); }

// A record holds a line per file: this is room for some hundred thousand of them.
constexpr std::uint64_t MAX_RECORD_BYTES = 64ull << 20;

// The whole file, or absent when there is none; an error when it cannot be
// read or is no regular file of at most MAX_RECORD_BYTES.
std::expected<std::optional<std::string>, Error> read_whole(const fs::path& path) {
    return read_state_file(path, MAX_RECORD_BYTES);
}

// The lines after a header that must name `key`; absent when the header does not.
std::optional<std::string_view> body_after_header(std::string_view text, const RecordKey& key) {
    // The match is byte for byte and includes the line break that ends the header, so a skin that
    // merely begins like the key's skin does not pass.
    const std::string expected = header(key);
    if (!text.starts_with(expected)) return std::nullopt;
    return text.substr(expected.size());
}

// A record is all or nothing: one bad line and it counts as empty.
std::expected<RecordedFiles, Error> parse_record(std::string_view text, const RecordKey& key) {
    auto body = body_after_header(text, key);
    if (!body) return std::unexpected(local_error("not a record of this server, port, user and skin"));
    RecordedFiles files;
    // A header with nothing after it is a valid record of no files.
    while (!body->empty()) {
        const std::size_t end = body->find('\n');
        // save_record ends each line with a line break, so text left without one means the end of
        // the record is lost.
        if (end == std::string_view::npos) return std::unexpected(local_error("cut short"));
        auto entry = parse_file_line(body->substr(0, end));
        if (!entry) return std::unexpected(local_error("malformed line"));
        files.insert_or_assign(std::move(entry->first), std::move(entry->second));
        body->remove_prefix(end + 1);
    }
    return files;
}

// A journal's lines are applied in order; a last line without its line
// break is the write a crash cut, and is left out like any line that cannot
// be read (its file is then uploaded again).
void fold_journal(std::string_view text, const RecordKey& key, const fs::path& path, LoadedRecord& loaded) {
    auto body = body_after_header(text, key);
    if (!body) {
        loaded.warnings.push_back(problem(path, "not a journal of this server, port, user and skin; ignored"));
        return;
    }
    bool bad_line = false;
    // With two whole lines followed by "file c 12", both entries are applied, the rest ends the
    // loop, and bad_line stays false: a cut last line gives no warning.
    for (std::size_t end; (end = body->find('\n')) != std::string_view::npos; body->remove_prefix(end + 1)) {
        if (auto entry = parse_file_line(body->substr(0, end))) {
            // The last line for a name wins, over the record and over earlier journal lines.
            loaded.files.insert_or_assign(std::move(entry->first), std::move(entry->second));
        } else {
            bad_line = true;
        }
    }
    if (bad_line) loaded.warnings.push_back(problem(path, "malformed lines ignored"));
}

std::expected<void, Error> make_folders(const fs::path& folder) { return make_state_folders(folder, "deploy record"); }

std::expected<void, Error> replace_atomically(const fs::path& path, std::string_view text) {
    if (auto replaced = replace_state_file(path, text); !replaced)
        return std::unexpected(problem(path, std::move(replaced.error())));
    return {};
}

// The digest, not the key's own text, names the files: a "/" in a server or user name cannot alter
// the path, and the length stays fixed.
std::string key_digest(const RecordKey& key) {
    const std::string line = key_line(key);
    return sha256_hex({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
}

}  // namespace

// An absolute XDG_STATE_HOME of "/s" gives "/s/pelter"; with "s" instead and HOME "/home/u", the
// result is "/home/u/.local/state/pelter". An empty HOME counts as unset.
std::expected<fs::path, Error> record_folder(const std::optional<std::string>& xdg_state_home,
                                             const std::optional<std::string>& home) {
    // A relative XDG_STATE_HOME is invalid and to be ignored.
    if (xdg_state_home && fs::path(*xdg_state_home).is_absolute()) return fs::path(*xdg_state_home) / "pelter";
    if (home && !home->empty()) return fs::path(*home) / ".local" / "state" / "pelter";
    return std::unexpected(local_error("no folder for the deploy record: neither XDG_STATE_HOME nor HOME is set"));
}

std::expected<fs::path, Error> record_folder_from_environment() {
    return record_folder(environment_text("XDG_STATE_HOME"), environment_text("HOME"));
}

fs::path record_path(const fs::path& folder, const RecordKey& key) { return folder / (key_digest(key) + ".record"); }

fs::path journal_path(const fs::path& folder, const RecordKey& key) { return folder / (key_digest(key) + ".journal"); }

std::expected<void, Error> make_record_folder(const fs::path& folder) { return make_folders(folder); }

// Only builds the path. Neither save_record nor RecordJournal takes this lock itself.
fs::path lock_path(const fs::path& folder, const RecordKey& key) { return folder / (key_digest(key) + ".lock"); }

// Never returns an error: what cannot be read becomes a warning and adds no entries. A file that
// does not exist is the normal first run and gives no warning.
LoadedRecord load_record(const fs::path& folder, const RecordKey& key) {
    LoadedRecord loaded;
    const fs::path path = record_path(folder, key);
    if (auto text = read_whole(path); !text) {
        loaded.warnings.push_back(problem(path, error_text(text.error()) + "; treated as empty"));
    } else if (*text) {
        auto files = parse_record(**text, key);
        if (files) {
            loaded.files = std::move(*files);
        } else {
            loaded.warnings.push_back(problem(path, error_text(files.error()) + "; treated as empty"));
        }
    }
    // The journal is read even when the record was refused, so its entries still count, on top of
    // an empty set.
    const fs::path journal = journal_path(folder, key);
    if (auto text = read_whole(journal); !text) {
        loaded.warnings.push_back(problem(journal, error_text(text.error()) + "; ignored"));
    } else if (*text) {
        fold_journal(**text, key, journal, loaded);
    }
    return loaded;
}

std::expected<void, Error> save_record(const fs::path& folder, const RecordKey& key, const RecordedFiles& files) {
    if (auto made = make_folders(folder); !made) return made;
    std::string text = header(key);
    for (const auto& [name, file] : files) text += file_line(name, file);
    // The new record must be in place before the journal goes. The other way round, a crash in
    // between would lose the entries that only the journal held.
    if (auto replaced = replace_atomically(record_path(folder, key), text); !replaced) return replaced;
    const fs::path journal = journal_path(folder, key);
    // No journal to remove is fine. One that is still open elsewhere would go on taking lines into
    // the unlinked file, where no later load sees them.
    if (::unlink(journal.c_str()) != 0 && errno != ENOENT) return std::unexpected(problem(journal, local_error(errno)));
    return {};
}

std::expected<RecordJournal, Error> RecordJournal::open(const fs::path& folder, const RecordKey& key) {
    if (auto made = make_folders(folder); !made) return std::unexpected(made.error());
    const fs::path path = journal_path(folder, key);
    // Opened for reading as well because the last byte is checked below; mode 0600 keeps a new
    // journal to its owner.
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(problem(path, local_error(errno)));
    // From here the object owns the descriptor, so the error returns below close it.
    RecordJournal journal(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected(problem(path, local_error(errno)));
    std::string start;
    if (info.st_size == 0) {
        // Only an empty file gets a header: a second one further down would be read as malformed
        // lines.
        start = header(key);
    } else {
        // A line a crash cut short is ended, so that the next line stands on its own.
        char last = '\n';
        if (::pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n') start = "\n";
    }
    if (auto written = write_state_text(fd, start); !written)
        return std::unexpected(problem(path, std::move(written.error())));
    return journal;
}

// The source is left with -1, which its destructor skips; otherwise the descriptor would be closed
// twice.
RecordJournal::RecordJournal(RecordJournal&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

RecordJournal& RecordJournal::operator=(RecordJournal&& other) noexcept {
    // Without this check, assigning a journal to itself would close its own descriptor and keep
    // the dead number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

RecordJournal::~RecordJournal() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<void, Error> RecordJournal::append(const std::string& name, const RecordedFile& file) {
    // One write(): with O_APPEND the line lands whole at the end.
    if (auto written = write_state_text(fd_, file_line(name, file)); !written) {
        return std::unexpected(in_step(std::move(written.error()), "deploy record journal"));
    }
    return {};
}

namespace {

// Differs from VERSION_LINE, so a record and a folder file can never pass for each other.
constexpr std::string_view FOLDER_VERSION_LINE = "pelter deployed folder 1";
// One line of a path: room for the longest path a system allows, escaped.
constexpr std::uint64_t MAX_FOLDER_FILE_BYTES = 64u << 10;

std::string folder_header(const RecordKey& key) {
    return std::string(FOLDER_VERSION_LINE) + "\n" + key_line(key) + "\n";
}

}  // namespace

fs::path deployed_folder_path(const fs::path& folder, const RecordKey& key) {
    return folder / (key_digest(key) + ".folder");
}

// Gives different spellings of one folder the same text: absolute, with links resolved where the
// path exists and no trailing slash. From "/home/u", both "site/" and "./site" become
// "/home/u/site" if no links are involved.
std::string comparable_folder(const fs::path& source) {
    std::error_code error;
    fs::path path = fs::weakly_canonical(fs::absolute(source, error), error);
    // When the links cannot be resolved, the path is tidied as text alone, which still removes "."
    // and "..".
    if (error) path = fs::absolute(source, error).lexically_normal();
    std::string text = path.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    // The root stays "/", since the loop keeps at least one character.
    return text;
}

// Absent covers every failure alike, whether the file is missing, unreadable, cut short or for
// another key; unlike load_record, no warning tells them apart.
std::optional<std::string> load_deployed_folder(const fs::path& folder, const RecordKey& key) {
    auto text = read_state_file(deployed_folder_path(folder, key), MAX_FOLDER_FILE_BYTES);
    if (!text || !*text) return std::nullopt;
    const std::string expected = folder_header(key);
    std::string_view body(**text);
    if (!body.starts_with(expected)) return std::nullopt;
    body.remove_prefix(expected.size());
    // The closing line break proves that the line is whole; without it a shortened path could be
    // taken for the real one.
    if (!body.ends_with('\n')) return std::nullopt;
    body.remove_suffix(1);
    const auto words = state_words(body);
    if (words.size() != 2 || words[0] != "folder") return std::nullopt;
    return read_state_field(words[1]);
}

// Stores the comparable_folder form, so a path has to go through that function before it is
// compared with what load_deployed_folder returns.
std::expected<void, Error> save_deployed_folder(const fs::path& folder, const RecordKey& key, const fs::path& source) {
    if (auto made = make_folders(folder); !made) return made;
    return replace_atomically(deployed_folder_path(folder, key),
                              folder_header(key) + "folder " + state_field(comparable_folder(source)) + "\n");
}

}  // namespace pelter
