/*
 * Formats byte counts in binary units and durations in at most two units, as short text without
 * the finer detail.
 */
#include "pelter/units.hpp"

#include <array>
#include <cstdio>

namespace pelter {

std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t KIB = 1024;
    if (bytes < KIB) return std::to_string(bytes) + " B";
    constexpr std::array<const char*, 6> UNITS{"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    // 1536 bytes give 1.5 here and read "1.5 KiB"; counts below 1024 have already returned as
    // exact bytes.
    double value = static_cast<double>(bytes) / KIB;
    std::size_t unit = 0;
    // 1023.96 KiB would read "1024.0 KiB": it moves up to "1.0 MiB".
    while (value >= 1023.95 && unit + 1 < UNITS.size()) {
        value /= KIB;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, UNITS[unit]);
    return text;
}

std::string duration_text(std::chrono::seconds duration) {
    // A negative duration counts as zero and reads "0 s".
    const auto total = duration.count() < 0 ? 0 : duration.count();
    const auto hours = total / 3600;
    const auto minutes = total % 3600 / 60;
    const auto seconds = total % 60;
    // Seconds are dropped, not rounded: 3725 s reads "1 h 2 min".
    if (hours > 0) return std::to_string(hours) + " h " + std::to_string(minutes) + " min";
    if (minutes > 0) return std::to_string(minutes) + " min " + std::to_string(seconds) + " s";
    return std::to_string(seconds) + " s";
}

}  // namespace pelter
