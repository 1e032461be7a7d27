/*
 * Builds the whole line, with a UTC time stamp, in a local string and takes the mutex only to
 * write and flush it, so lines from concurrent threads do not mix.
 */
#include "request_log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace pelter::devserver {

void log_line(std::string_view text) {
    static std::mutex mutex;
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char stamp[40];
    const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    // Continues where strftime stopped; 7 milliseconds are written as ".007Z ", padded so that
    // stamps keep one width.
    std::snprintf(stamp + length, sizeof stamp - length, ".%03dZ ", static_cast<int>(millis));
    std::string line = stamp;
    // Names and user names come from clients: one request stays one line.
    for (const char c : text) line += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
    line += '\n';
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace pelter::devserver
