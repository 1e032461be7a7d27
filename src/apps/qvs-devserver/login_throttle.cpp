#include "apps/qvs-devserver/login_throttle.hpp"

#include <algorithm>

namespace pelter::devserver {
namespace {

std::chrono::milliseconds delay_after(int failures) {
    auto delay = FIRST_FAILED_LOGIN_DELAY;
    for (int i = 1; i < failures && delay < MAX_FAILED_LOGIN_DELAY; ++i) delay *= 2;
    return std::min(delay, MAX_FAILED_LOGIN_DELAY);
}

bool forgotten(const LoginThrottle::Failures& failures, LoginThrottle::Clock::time_point now) {
    return now - std::max(failures.last, failures.last_answer) > FAILED_LOGINS_FORGOTTEN;
}

}  // namespace

LoginThrottle::Clock::time_point schedule_failed_login(LoginThrottle& throttle, std::string_view host,
                                                       LoginThrottle::Clock::time_point now) {
    std::lock_guard lock(throttle.mutex);
    auto found = throttle.hosts.find(std::string(host));
    if (found == throttle.hosts.end()) {
        if (throttle.hosts.size() >= MAX_THROTTLED_HOSTS)
            std::erase_if(throttle.hosts, [&](const auto& entry) { return forgotten(entry.second, now); });
        // Still full: many addresses are guessing at once, so an unknown one
        // is treated as the worst of them rather than remembered.
        if (throttle.hosts.size() >= MAX_THROTTLED_HOSTS) return now + MAX_FAILED_LOGIN_DELAY;
        found = throttle.hosts.emplace(std::string(host), LoginThrottle::Failures{}).first;
    }
    LoginThrottle::Failures& failures = found->second;
    if (forgotten(failures, now)) failures = {};
    failures.count = std::min(failures.count + 1, 64);
    failures.last = now;
    // In turn: a guess made while the address's previous one still waits is
    // answered only after that one, by its own delay.
    failures.last_answer = std::max(now, failures.last_answer) + delay_after(failures.count);
    return failures.last_answer;
}

}  // namespace pelter::devserver
