// The failed-login back-off on its own, with the times given: when each
// failure of an address is answered, in turn with the address's others.
#include "apps/qvs-devserver/login_throttle.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pelter::devserver {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

struct Failure {
    std::string address;
    Clock::duration at;      // after the start
    Clock::duration answer;  // after the start
};

void check_answers(const std::vector<Failure>& failures) {
    LoginThrottle throttle;
    const Clock::time_point start{std::chrono::hours(1)};
    for (std::size_t i = 0; i < failures.size(); ++i) {
        const Failure& failure = failures[i];
        SCOPED_TRACE("failure " + std::to_string(i + 1) + " from " + failure.address);
        const auto answer = schedule_failed_login(throttle, failure.address, start + failure.at);
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(answer - start),
                  std::chrono::duration_cast<std::chrono::milliseconds>(failure.answer));
    }
}

// Guesses made at once on several connections of one address are answered
// one after another, each by its own step of the back-off after the one
// before: no faster than one connection guessing in turn.
TEST(LoginThrottleUnit, FailuresOfOneAddressAtOnceAreAnsweredInTurn) {
    check_answers({{"10.0.0.1", 0ms, 100ms},
                   {"10.0.0.1", 0ms, 300ms},
                   {"10.0.0.1", 0ms, 700ms},
                   {"10.0.0.1", 1ms, 1500ms},
                   {"10.0.0.1", 2ms, 3100ms},
                   {"10.0.0.1", 3ms, 6300ms},
                   {"10.0.0.1", 4ms, 11300ms},  // 5 s at most a step
                   {"10.0.0.1", 5ms, 16300ms}});
}

TEST(LoginThrottleUnit, OtherAddressesAreNotSlowedByOne) {
    check_answers({{"10.0.0.1", 0ms, 100ms},
                   {"10.0.0.1", 0ms, 300ms},
                   {"10.0.0.1", 0ms, 700ms},
                   {"10.0.0.2", 0ms, 100ms},
                   {"[2001:db8::]/64", 0ms, 100ms},
                   {"10.0.0.2", 50ms, 300ms}});
}

// A failure after the last one was answered waits its step from its own
// time; one long after is forgotten and starts again at the first step.
TEST(LoginThrottleUnit, AFailureWaitsFromItsOwnTimeAndOldOnesAreForgotten) {
    check_answers({{"10.0.0.1", 0ms, 100ms},
                   {"10.0.0.1", 5s, 5s + 200ms},
                   {"10.0.0.1", 6s, 6s + 400ms},
                   {"10.0.0.1", 6s + 500ms + FAILED_LOGINS_FORGOTTEN, 6s + 600ms + FAILED_LOGINS_FORGOTTEN}});
}

}  // namespace
}  // namespace pelter::devserver
