// The pieces of pelter's own small state files (below $XDG_STATE_HOME/pelter):
// lines of words, each field one word whatever it holds, written whole
// through a temporary file so that a reader sees the old file or the new.
// The errors name no file: the caller says which file it was, in its words.
#pragma once

#include "pelter/error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelter {

// Every byte that is not printable ASCII, and "%" itself, as %XX: a field is
// then one word with no blank or line break. The empty text is "-" (a lone
// "-" as %2D), so that every field has a word.
std::string state_field(std::string_view text);
// The text of a field; none when it is not one.
std::optional<std::string> read_state_field(std::string_view word);

// The words of a line, split at single blanks.
std::vector<std::string_view> state_words(std::string_view line);
// Decimal digits only.
std::optional<std::uint64_t> state_number(std::string_view word);

// Each missing folder on the way to `folder`, made readable by its owner
// only; an error is in the step "WHAT FOLDER" of the one it could not make.
std::expected<void, Error> make_state_folders(const std::filesystem::path& folder, std::string_view what);

// The whole file, or none when there is none; an error when it cannot be
// read, or is no regular file of at most `max_bytes` (a FIFO in its place
// must not hang the run).
std::expected<std::optional<std::string>, Error> read_state_file(const std::filesystem::path& path,
                                                                 std::uint64_t max_bytes);

// All of `text` to `fd`.
std::expected<void, Error> write_state_text(int fd, std::string_view text);

// Writes `text` to a new temporary file (mode 0600) beside `path`, flushes it
// to disk and renames it to `path`; on any failure the temporary file goes.
std::expected<void, Error> replace_state_file(const std::filesystem::path& path, std::string_view text);

}  // namespace pelter
