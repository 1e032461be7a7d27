// Writing the files of a skin into a local folder. Names come from the server
// and are not trusted: each must stay inside the folder, lexically and on disk
// (no symbolic link inside the folder is followed), and every file is written
// to a temporary name first and then renamed, so no half-written file is left.
// A local file whose bytes differ from the server's is the operator's edit
// until told otherwise: it is kept unless the pull is forced.
#pragma once

#include "pelter/error.hpp"
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelter {

// An open file descriptor, closed when it ends.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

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

// Writes `bytes` as `name` below the open folder, creating sub-folders and
// replacing a file already there (a forced pull_file_into).
std::expected<void, Error> write_pulled_file(const FileDescriptor& root, std::string_view name,
                                             std::span<const std::uint8_t> bytes);

}  // namespace pelter
