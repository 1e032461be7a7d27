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
// after MAX_LOG_LINE_BYTES) and a line end as one write, or holds the line
// while the thread holds its lines (below).
void log_line(std::string_view text);

// While one lives, its thread's log lines are held, and written together by
// write_held_log_lines(), once they pass 64 KiB, or when it ends. A
// connection holds its lines while it answers requests that came together
// and writes them before it sends the replies, waits or sleeps: a batch of
// stores costs one write to the log instead of one each, and no line shows
// later than the reply to its request.
class LogLinesHeld {
public:
    LogLinesHeld();
    ~LogLinesHeld();
    LogLinesHeld(const LogLinesHeld&) = delete;
    LogLinesHeld& operator=(const LogLinesHeld&) = delete;

private:
    std::string lines_;
    std::string* outer_;  // the holder this one replaced on its thread, if any
};

// Writes the lines this thread holds, if any.
void write_held_log_lines();

// `name` as a log line shows it: whole when short, otherwise its first
// LOGGED_NAME_CHARACTERS characters, "…" and its length, as in
// "abc…(1048576 bytes)". A name from a client may be megabytes long.
std::string log_name(std::string_view name);

}  // namespace pelter::devserver
