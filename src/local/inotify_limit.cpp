/*
 * Reads the kernel's inotify limits from /proc and words the advice for a user who has reached
 * one. Both advice functions give the present value when it is known, pick a value to suggest and
 * let how_to_raise turn it into a command. The watch advice takes its limit from the caller, while
 * the instance advice reads its own.
 */
#include "local/inotify_limit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

namespace pelter {
namespace {

// A value that most desktops' file watchers also ask for.
constexpr std::uint64_t SUGGESTED_WATCHES = 524'288;
constexpr std::uint64_t SUGGESTED_INSTANCES = 1'024;

std::optional<std::uint64_t> read_number(const char* file) {
    std::ifstream in(file);
    std::uint64_t value = 0;
    // A file that cannot be opened fails here as well, so it also comes out absent.
    if (!(in >> value)) return std::nullopt;
    return value;
}

// The command that raises `setting` to `value` now, and the file that keeps it.
std::string how_to_raise(const char* setting, std::uint64_t value) {
    return fmt::format(
        "raise it with 'sudo sysctl {0}={1}', and keep it with the line '{0}={1}' in "
        "/etc/sysctl.d/90-inotify.conf",
        setting, value);
}

}  // namespace

std::optional<std::uint64_t> inotify_watch_limit() {
    const auto system = read_number("/proc/sys/fs/inotify/max_user_watches");
    const auto here = read_number("/proc/sys/user/max_inotify_watches");
    if (system && here) return std::min(*system, *here);
    return system ? system : here;
}

std::string watch_limit_advice(std::optional<std::uint64_t> limit, std::uint64_t more) {
    // Doubled until the limit plus the extra watches fit: a limit of 524288 and 1 more give
    // 1048576. An absent limit counts as 0.
    std::uint64_t suggested = SUGGESTED_WATCHES;
    while (suggested < limit.value_or(0) + more) suggested *= 2;
    const std::string now = limit ? fmt::format(", now {}", *limit) : std::string();
    return fmt::format("the limit of inotify watches (fs.inotify.max_user_watches{}) is reached; {}", now,
                       how_to_raise("fs.inotify.max_user_watches", suggested));
}

std::string instance_limit_advice() {
    const auto limit = read_number("/proc/sys/fs/inotify/max_user_instances");
    const std::string now = limit ? fmt::format(", now {}", *limit) : std::string();
    // Twice the present limit, but at least 1024: 128 gives 1024, and 1024 gives 2048.
    return fmt::format(
        "the limit of inotify instances (fs.inotify.max_user_instances{}) is reached; {}", now,
        how_to_raise("fs.inotify.max_user_instances", std::max(SUGGESTED_INSTANCES, limit.value_or(0) * 2)));
}

}  // namespace pelter
