// Slows password guessing down: every failed login from a host is answered
// later than the one before, across all of that host's connections, so that
// opening a new connection does not start the guessing afresh.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pelter::devserver {

inline constexpr std::chrono::milliseconds FIRST_FAILED_LOGIN_DELAY{100};
inline constexpr std::chrono::milliseconds MAX_FAILED_LOGIN_DELAY{5000};
// A host that has not failed for this long starts again at the first delay.
inline constexpr std::chrono::minutes FAILED_LOGINS_FORGOTTEN{10};
// Hosts remembered at once; beyond them a new host gets the longest delay.
inline constexpr std::size_t MAX_THROTTLED_HOSTS = 4096;

struct LoginThrottle {
    using Clock = std::chrono::steady_clock;
    struct Failures {
        int count = 0;
        Clock::time_point last{};
    };
    std::mutex mutex;
    std::unordered_map<std::string, Failures> hosts;
};

// Records a failed login from `host` at `now` and returns how long its answer
// is to wait: the first delay, doubled for each earlier failure still
// remembered, up to the longest. The caller waits without holding anything.
std::chrono::milliseconds record_failed_login(LoginThrottle& throttle, std::string_view host,
                                              LoginThrottle::Clock::time_point now);

}  // namespace pelter::devserver
