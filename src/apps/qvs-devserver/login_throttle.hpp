// Slows password guessing down: the failed logins of one client address are
// answered one after another, each later than the one before, across all of
// that address's connections. Opening a new connection does not start the
// guessing afresh, and guessing on many connections at once is no faster
// than on one.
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
// An address that has not failed for this long starts again at the first delay.
inline constexpr std::chrono::minutes FAILED_LOGINS_FORGOTTEN{10};
// Addresses remembered at once; beyond them a new one gets the longest delay.
inline constexpr std::size_t MAX_THROTTLED_HOSTS = 4096;

struct LoginThrottle {
    using Clock = std::chrono::steady_clock;
    struct Failures {
        int count = 0;
        Clock::time_point last{};         // of the latest failure
        Clock::time_point last_answer{};  // when the latest failure is answered
    };
    std::mutex mutex;
    std::unordered_map<std::string, Failures> hosts;
};

// Records a failed login from `host` at `now` and returns when it is to be
// answered: the first delay, doubled for each earlier failure still
// remembered, up to the longest, counted from `now` or from the answer to the
// address's previous failure, whichever is later. The caller waits without
// holding anything.
LoginThrottle::Clock::time_point schedule_failed_login(LoginThrottle& throttle, std::string_view host,
                                                       LoginThrottle::Clock::time_point now);

}  // namespace pelter::devserver
