// Writing the files of a skin into a local folder. Names come from the server
// and are not trusted: each must stay inside the folder, lexically and on disk
// (no symbolic link inside the folder is followed), and every file is written
// to a temporary name first and then renamed, so no half-written file is left.
#pragma once

#include "pelter/error.hpp"
#include <cstdint>
#include <expected>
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

// Writes `bytes` as `name` below the open folder, creating sub-folders.
std::expected<void, Error> write_pulled_file(const FileDescriptor& root, std::string_view name,
                                                   std::span<const std::uint8_t> bytes);

}  // namespace pelter
