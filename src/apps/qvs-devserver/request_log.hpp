// The request log: one line per request on standard error.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelter::devserver {

// Characters of a client-given name that a log line shows.
inline constexpr std::size_t LOGGED_NAME_CHARACTERS = 64;
// Bytes of one log line's text at most; a longer text is cut short.
inline constexpr std::size_t MAX_LOG_LINE_BYTES = 8192;

// Writes a time stamp, `text` (control characters shown as "?", cut short
// after MAX_LOG_LINE_BYTES) and a line end as one write.
void log_line(std::string_view text);

// `name` as a log line shows it: whole when short, otherwise its first
// LOGGED_NAME_CHARACTERS characters, "…" and its length, as in
// "abc…(1048576 bytes)". A name from a client may be megabytes long.
std::string log_name(std::string_view name);

}  // namespace pelter::devserver
