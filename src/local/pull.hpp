// Writing the files of a skin into a local folder. Names come from the server
// and are not trusted: each must stay inside the folder, lexically and on disk
// (no symbolic link inside the folder is followed), and every file is written
// to a temporary name first and then renamed, so no half-written file is left.
// A local file whose bytes differ from the server's is the operator's edit
// until told otherwise: it is kept unless the pull is forced.
#pragma once

#include "pelter/error.hpp"
#include "pelter/file_descriptor.hpp"
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelter {

// The components of a skin file name, or why it is refused: absolute, empty,
// with an empty, "." or ".." component, or holding a NUL byte.
std::expected<std::vector<std::string>, Error> pull_path_components(std::string_view name);

// Creates `dir` (and its parents) when missing and opens it.
std::expected<FileDescriptor, Error> open_pull_dir(const std::string& dir);

// Opens `dir` without creating it; absent when it does not exist (a dry run
// writes nothing, so every file would be new there).
std::expected<std::optional<FileDescriptor>, Error> open_existing_pull_dir(const std::string& dir);

// What a pull may do to files already in the folder.
struct PullRule {
    bool force = false;    // a differing local file is overwritten instead of kept
    bool dry_run = false;  // compare only: nothing is written, no folder is made
};

// What became of one pulled file (or would, in a dry run).
enum class PullOutcome {
    Created,      // there was no local file of that name
    Unchanged,    // the local file already held the server's bytes; left as it was
    Overwritten,  // the local file differed and the pull was forced
    Kept,         // the local file differed and was kept
};

// Puts `bytes` as `name` below the open folder (absent: a dry run's folder
// that does not exist yet) as `rule` says, creating sub-folders unless it is
// a dry run. A file that holds the server's bytes is not written again.
std::expected<PullOutcome, Error> pull_file_into(const FileDescriptor* root, std::string_view name,
                                                 std::span<const std::uint8_t> bytes, PullRule rule);

// A pulled file on its way in: its bytes are written, as they arrive, into a
// temporary file in the pull's folder, and put in place under its name only
// by place(), once the whole reply has come and was good; until then
// nothing of it shows under its name. Ending it before removes the
// temporary file, which is made only once there is something to write.
class ArrivingFile {
public:
    explicit ArrivingFile(const FileDescriptor& root) noexcept;
    ArrivingFile(ArrivingFile&& other) noexcept;
    ArrivingFile& operator=(ArrivingFile&&) = delete;
    ArrivingFile(const ArrivingFile&) = delete;
    ArrivingFile& operator=(const ArrivingFile&) = delete;
    ~ArrivingFile();

    // Drops what was written so far: the file's bytes start afresh.
    std::expected<void, Error> restart();
    std::expected<void, Error> write(std::span<const std::uint8_t> bytes);
    std::uint64_t size() const noexcept { return size_; }

    // Puts the bytes written as `name` below the folder as pull_file_into
    // puts bytes (not a dry run): the same checks, the same rule against a
    // local copy. The temporary file is renamed into place, or removed.
    std::expected<PullOutcome, Error> place(std::string_view name, PullRule rule);

private:
    std::expected<void, Error> open();

    const FileDescriptor* root_;
    std::optional<FileDescriptor> file_;
    std::string temporary_;  // its name in the root folder; empty once placed
    std::uint64_t size_ = 0;
};

// A pulled file a dry run compares with its local copy as its bytes
// arrive: nothing is written, and no more than a piece is held.
class ArrivingComparison {
public:
    // `root`: absent for a dry run's folder that does not exist yet.
    ArrivingComparison(const FileDescriptor* root, std::string_view name) noexcept;

    // The bytes start afresh.
    std::expected<void, Error> restart();
    // Compares the next bytes with the local copy's; it never fails: what
    // stands in the way is outcome()'s to name.
    std::expected<void, Error> write(std::span<const std::uint8_t> bytes);
    std::uint64_t size() const noexcept { return size_; }

    // What pull_file_into would do with the bytes that came, in a dry run:
    // the same checks, the same rule against the local copy.
    std::expected<PullOutcome, Error> outcome(PullRule rule);

private:
    void open_local();

    const FileDescriptor* root_;
    std::string name_;
    bool looked_ = false;
    std::optional<FileDescriptor> local_;  // the local copy, read as the bytes come
    bool same_ = true;                     // so far
    std::uint64_t size_ = 0;
};

// Writes `bytes` as `name` below the open folder, creating sub-folders and
// replacing a file already there (a forced pull_file_into).
std::expected<void, Error> write_pulled_file(const FileDescriptor& root, std::string_view name,
                                             std::span<const std::uint8_t> bytes);

}  // namespace pelter
