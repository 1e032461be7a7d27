#include "deploy_record.hpp"

#include "environment.hpp"
#include "file_digest.hpp"
#include "local_file.hpp"
#include "pelter/error.hpp"
#include "pelter/utf8.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelter {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view VERSION_LINE = "pelter deploy record 1";

// Every byte that is not printable ASCII, and "%" itself, as %XX: a field is
// then one word with no blank or line break, whatever the name holds. The
// empty text is "-" (a lone "-" as %2D), so that every field has a word.
std::string escape(std::string_view text) {
    if (text.empty()) return "-";
    if (text == "-") return "%2D";
    constexpr char hex[] = "0123456789ABCDEF";
    std::string escaped;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == '%') {
            escaped += {'%', hex[byte >> 4], hex[byte & 0xF]};
        } else {
            escaped += c;
        }
    }
    return escaped;
}

std::optional<int> hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return std::nullopt;
}

std::optional<std::string> unescape(std::string_view word) {
    if (word == "-") return std::string();
    std::string text;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (word[i] != '%') {
            text += word[i];
            continue;
        }
        if (i + 2 >= word.size()) return std::nullopt;
        const auto high = hex_value(word[i + 1]);
        const auto low = hex_value(word[i + 2]);
        if (!high || !low) return std::nullopt;
        text += static_cast<char>(*high * 16 + *low);
        i += 2;
    }
    return text;
}

std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    while (!line.empty()) {
        const std::size_t blank = line.find(' ');
        words.push_back(line.substr(0, blank));
        if (blank == std::string_view::npos) break;
        line.remove_prefix(blank + 1);
    }
    return words;
}

std::optional<std::uint64_t> parse_number(std::string_view word) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (error != std::errc() || end != word.data() + word.size() || word.empty()) return std::nullopt;
    return value;
}

bool is_sha256_hex(std::string_view word) {
    return word.size() == 64 && word.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string key_line(const RecordKey& key) {
    return "key " + escape(key.server) + " " + std::to_string(key.port) + " " + escape(key.user) + " " +
           escape(key.skin);
}

std::string header(const RecordKey& key) { return std::string(VERSION_LINE) + "\n" + key_line(key) + "\n"; }

std::string file_line(const std::string& name, const RecordedFile& file) {
    return "file " + escape(name) + " " + std::to_string(file.size) + " " + file.sha256 + "\n";
}

// One "file NAME SIZE SHA256" line.
std::optional<std::pair<std::string, RecordedFile>> parse_file_line(std::string_view line) {
    const auto words = words_of(line);
    if (words.size() != 4 || words[0] != "file" || !is_sha256_hex(words[3])) return std::nullopt;
    auto name = unescape(words[1]);
    const auto size = parse_number(words[2]);
    if (!name || !size) return std::nullopt;
    return std::pair{std::move(*name), RecordedFile{*size, std::string(words[3])}};
}

std::string shown(const fs::path& path) { return to_utf8_lossy(path.native()); }

std::string record_step(const fs::path& path) { return "deploy record " + shown(path); }

std::string problem(const fs::path& path, std::string_view what) { return record_step(path) + ": " + std::string(what); }

// A failure of the file at `path`: its error, in the step that names it.
Error problem(const fs::path& path, Error error) { return in_step(std::move(error), record_step(path)); }

Error local_error(int number) { return system_error(ErrorKind::LocalFile, number); }

Error local_error(std::string detail) { return make_error(ErrorKind::LocalFile, std::move(detail)); }

// A record holds a line per file: this is room for some hundred thousand of them.
constexpr std::uint64_t MAX_RECORD_BYTES = 64ull << 20;

// The whole file, or absent when there is none; an error when it cannot be
// read or is no regular file of at most MAX_RECORD_BYTES.
std::expected<std::optional<std::string>, Error> read_whole(const fs::path& path) {
    auto text = read_small_file(path, {.max_bytes = MAX_RECORD_BYTES});
    if (text) return std::optional<std::string>(std::move(*text));
    if (text.error().os_error == ENOENT) return std::optional<std::string>();
    return std::unexpected(std::move(text.error()));
}

// The lines after a header that must name `key`; absent when the header does not.
std::optional<std::string_view> body_after_header(std::string_view text, const RecordKey& key) {
    const std::string expected = header(key);
    if (!text.starts_with(expected)) return std::nullopt;
    return text.substr(expected.size());
}

// A record is all or nothing: one bad line and it counts as empty.
std::expected<RecordedFiles, Error> parse_record(std::string_view text, const RecordKey& key) {
    auto body = body_after_header(text, key);
    if (!body) return std::unexpected(local_error("not a record of this server, port, user and skin"));
    RecordedFiles files;
    while (!body->empty()) {
        const std::size_t end = body->find('\n');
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
    for (std::size_t end; (end = body->find('\n')) != std::string_view::npos; body->remove_prefix(end + 1)) {
        if (auto entry = parse_file_line(body->substr(0, end))) {
            loaded.files.insert_or_assign(std::move(entry->first), std::move(entry->second));
        } else {
            bad_line = true;
        }
    }
    if (bad_line) loaded.warnings.push_back(problem(path, "malformed lines ignored"));
}

// Each missing folder on the way to `folder`, made readable by its owner only.
std::expected<void, Error> make_folders(const fs::path& folder) {
    fs::path partial;
    for (const fs::path& component : folder) {
        partial /= component;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(problem(partial, local_error(errno)));
    }
    return {};
}

std::expected<void, Error> write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t wrote = ::write(fd, text.data(), text.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) return std::unexpected(local_error(errno));
        text.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return {};
}

// Writes `text` to a new temporary file beside `path`, flushes it to disk and
// renames it to `path`; on any failure the temporary file is removed.
std::expected<void, Error> replace_atomically(const fs::path& path, std::string_view text) {
    std::string temporary = path.string() + ".tmp-XXXXXX";
    const int fd = ::mkstemp(temporary.data());  // mode 0600
    if (fd < 0) return std::unexpected(problem(path, local_error(errno)));
    auto written = write_all(fd, text);
    if (written && ::fsync(fd) != 0) written = std::unexpected(local_error(errno));
    if (::close(fd) != 0 && written) written = std::unexpected(local_error(errno));
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0) written = std::unexpected(local_error(errno));
    if (!written) {
        ::unlink(temporary.c_str());
        return std::unexpected(problem(path, std::move(written.error())));
    }
    // The rename itself reaches the disk with the folder.
    if (const int folder = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return {};
}

std::string key_digest(const RecordKey& key) {
    const std::string line = key_line(key);
    return sha256_hex({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
}

}  // namespace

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

fs::path journal_path(const fs::path& folder, const RecordKey& key) {
    return folder / (key_digest(key) + ".journal");
}

std::expected<void, Error> make_record_folder(const fs::path& folder) { return make_folders(folder); }

fs::path lock_path(const fs::path& folder, const RecordKey& key) { return folder / (key_digest(key) + ".lock"); }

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
    const fs::path journal = journal_path(folder, key);
    if (auto text = read_whole(journal); !text) {
        loaded.warnings.push_back(problem(journal, error_text(text.error()) + "; ignored"));
    } else if (*text) {
        fold_journal(**text, key, journal, loaded);
    }
    return loaded;
}

std::expected<void, Error> save_record(const fs::path& folder, const RecordKey& key,
                                             const RecordedFiles& files) {
    if (auto made = make_folders(folder); !made) return made;
    std::string text = header(key);
    for (const auto& [name, file] : files) text += file_line(name, file);
    if (auto replaced = replace_atomically(record_path(folder, key), text); !replaced) return replaced;
    const fs::path journal = journal_path(folder, key);
    if (::unlink(journal.c_str()) != 0 && errno != ENOENT) return std::unexpected(problem(journal, local_error(errno)));
    return {};
}

std::expected<RecordJournal, Error> RecordJournal::open(const fs::path& folder, const RecordKey& key) {
    if (auto made = make_folders(folder); !made) return std::unexpected(made.error());
    const fs::path path = journal_path(folder, key);
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(problem(path, local_error(errno)));
    RecordJournal journal(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected(problem(path, local_error(errno)));
    std::string start;
    if (info.st_size == 0) {
        start = header(key);
    } else {
        // A line a crash cut short is ended, so that the next line stands on its own.
        char last = '\n';
        if (::pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n') start = "\n";
    }
    if (auto written = write_all(fd, start); !written) return std::unexpected(problem(path, std::move(written.error())));
    return journal;
}

RecordJournal::RecordJournal(RecordJournal&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

RecordJournal& RecordJournal::operator=(RecordJournal&& other) noexcept {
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
    if (auto written = write_all(fd_, file_line(name, file)); !written) {
        return std::unexpected(in_step(std::move(written.error()), "deploy record journal"));
    }
    return {};
}

}  // namespace pelter
