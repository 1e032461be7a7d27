// Reading one file found by the walk of a source folder.
#pragma once

#include "pelter/base64.hpp"
#include "pelter/error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <sys/stat.h>

namespace pelter {

// The largest file a deploy reads unless told otherwise. A big file is read,
// encoded and sent a piece at a time, never held whole, so the bound is not
// the client's memory: it keeps a stray disk image or log from being sent
// by mistake.
inline constexpr std::uint64_t MAX_LOCAL_FILE_BYTES = 4ull << 30;

// A regular file opened for reading, with what it was like when it was opened.
class OpenedFile {  // move-only
public:
    OpenedFile(int fd, const struct stat& info) : fd_(fd), at_open_(info) {}
    OpenedFile(OpenedFile&& other) noexcept;
    OpenedFile& operator=(OpenedFile&&) = delete;
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
    ~OpenedFile();

    int fd() const { return fd_; }
    const struct stat& at_open() const { return at_open_; }

private:
    int fd_;
    struct stat at_open_;
};

// Opens the regular file at `path`. The last component is not followed if it
// has become a link since the walk, and only a regular file is opened.
// Errors: "read: " + the system's error text; "read: file too large: N bytes"
// when it holds more than `max_bytes`.
std::expected<OpenedFile, Error> open_local_file(const std::filesystem::path& path,
                                                 std::uint64_t max_bytes = MAX_LOCAL_FILE_BYTES);

// The content of `file`: exactly the size it had when it was opened. A file
// that has grown, shrunk or been written to meanwhile gives
// "read: file changed while being read"; a file whose memory cannot be had
// gives "read: out of memory: N bytes".
std::expected<Bytes, Error> read_opened_file(const OpenedFile& file);

// Reading an opened file a piece at a time, with the checks of
// read_opened_file: the bytes read into `into` (fewer only at the end);
// once the size at the open is read, check_unchanged_at_end tells whether
// the file has grown or been written to meanwhile, and a file that ends
// short of it has shrunk (file_changed_error()).
std::expected<std::size_t, Error> read_opened_piece(const OpenedFile& file, std::span<std::uint8_t> into);
std::expected<void, Error> check_unchanged_at_end(const OpenedFile& file);
// "read: file changed while being read"
Error file_changed_error();

// open_local_file, then read_opened_file.
std::expected<Bytes, Error> read_local_file(const std::filesystem::path& path,
                                            std::uint64_t max_bytes = MAX_LOCAL_FILE_BYTES);

// The most a file of settings or rules (an ignore file, a targets file) may hold.
inline constexpr std::uint64_t MAX_SMALL_FILE_BYTES = 1ull << 20;

// What a small file may be. A FIFO or a device where one is expected would
// block the open or the read for ever, or never end, so by default only a
// regular file is read; a pipe only where the user names one on purpose (a
// shell's `<(...)`), and then its writer is waited for as any reader of a
// pipe waits.
struct SmallFileRules {
    std::uint64_t max_bytes = MAX_SMALL_FILE_BYTES;
    bool pipe_allowed = false;
};

// Opens the small file at `path` (links followed) without blocking on what it
// turns out to be. Errors carry no step of their own: the system's error
// (ENOENT when there is none, EISDIR for a folder), "not a regular file", or "larger than N bytes"
// for a regular file over the limit.
std::expected<OpenedFile, Error> open_small_file(const std::filesystem::path& path, const SmallFileRules& rules = {});

// The whole of a small file, opened as open_small_file does; a pipe that
// gives more than the limit fails with "larger than N bytes" too.
std::expected<std::string, Error> read_small_file(const std::filesystem::path& path, const SmallFileRules& rules = {});

}  // namespace pelter
