/*
 * Builds time-stamped log lines and puts them on standard error, either at once or gathered per
 * thread. log_line checks held_lines: when it is null the line goes straight to write_out,
 * otherwise it joins the buffer of the thread's innermost LogLinesHeld. Holders nest and must end
 * in reverse order on the thread that made them, as each puts back the pointer it replaced.
 */
#include "apps/qvs-devserver/request_log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>

namespace pelter::devserver {
namespace {

bool continues_character(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The length of the longest start of `text` that holds at most `bytes` bytes
// and does not end inside a UTF-8 sequence.
std::size_t whole_characters(std::string_view text, std::size_t bytes) {
    // Also keeps text[bytes] below in range. With "é" (two bytes) and a limit of 1, the loop steps
    // back to 0.
    if (bytes >= text.size()) return text.size();
    while (bytes > 0 && continues_character(text[bytes])) --bytes;
    return bytes;
}

std::string cut_note(std::size_t bytes) { return "…(" + std::to_string(bytes) + " bytes)"; }

// Held lines are written once they pass this many bytes.
constexpr std::size_t HELD_LOG_BYTES = 64 * 1024;

thread_local std::string* held_lines = nullptr;

void write_out(std::string_view lines) {
    // Shared by all threads, so that one thread's batch is not mixed with another's.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fwrite(lines.data(), 1, lines.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

LogLinesHeld::LogLinesHeld() : outer_(std::exchange(held_lines, &lines_)) {}

LogLinesHeld::~LogLinesHeld() {
    // Must come before the pointer is restored: afterwards the call would write the outer holder's
    // lines and lose these.
    write_held_log_lines();
    held_lines = outer_;
}

void write_held_log_lines() {
    if (!held_lines || held_lines->empty()) return;
    write_out(*held_lines);
    held_lines->clear();
}

void log_line(std::string_view text) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char stamp[40];
    const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    // Overwrites the terminator strftime left after 19 characters.
    std::snprintf(stamp + length, sizeof stamp - length, ".%03dZ ", static_cast<int>(millis));
    std::string line = stamp;
    const std::size_t kept = whole_characters(text, MAX_LOG_LINE_BYTES);
    // Names and user names come from clients: one request stays one line.
    for (const char c : text.substr(0, kept)) line += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
    if (kept < text.size()) line += cut_note(text.size());
    line += '\n';
    if (!held_lines) return write_out(line);
    held_lines->append(line);
    if (held_lines->size() >= HELD_LOG_BYTES) write_held_log_lines();
}

std::string log_name(std::string_view name) {
    std::size_t end = 0;
    for (std::size_t characters = 0; end < name.size(); ++end) {
        if (continues_character(name[end])) continue;
        // Compares before counting, so the loop stops at the first byte of character 65: 65
        // two-byte characters are cut at byte 128.
        if (characters++ == LOGGED_NAME_CHARACTERS) break;
    }
    if (end == name.size()) return std::string(name);
    return std::string(name.substr(0, end)) + cut_note(name.size());
}

}  // namespace pelter::devserver
