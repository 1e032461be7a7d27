// The owner of the job threads: a body runs on a thread of its own and sees
// a stop asked of it, ended threads are forgotten, and the end of the owner
// waits for its jobs only within its bound. Also work begun ahead of its use.
#include "runtime/job_owner.hpp"
#include "runtime/work_ahead.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace pelter {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits for the body's stop request, then ends; tells when it saw one.
JobBody until_stopped(std::promise<void>& started, std::atomic<bool>& saw_stop) {
    return [&started, &saw_stop](std::stop_token stop) {
        started.set_value();
        while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
        saw_stop = true;
    };
}

// Forgets ended threads until none is kept, for up to 10 s.
bool forgets_all(JobOwner& owner) {
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
        owner.forget_ended();
        if (owner.kept() == 0) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

TEST(JobOwner, TheBodyRunsOnAThreadOfItsOwn) {
    JobOwner owner;
    std::promise<std::thread::id> ran_on;
    ASSERT_TRUE(owner.start([&](std::stop_token) { ran_on.set_value(std::this_thread::get_id()); }));
    EXPECT_NE(ran_on.get_future().get(), std::this_thread::get_id());
    EXPECT_TRUE(forgets_all(owner));
}

TEST(JobOwner, AStopAskedOfOneJobReachesThatJobOnly) {
    JobOwner owner;
    std::promise<void> first_started, second_started;
    std::atomic<bool> first_stopped = false, second_stopped = false;
    const auto first = owner.start(until_stopped(first_started, first_stopped));
    const auto second = owner.start(until_stopped(second_started, second_stopped));
    ASSERT_TRUE(first && second);
    first_started.get_future().wait();
    second_started.get_future().wait();
    EXPECT_NE(first->value, second->value);

    owner.request_stop(*first);
    const auto deadline = Clock::now() + 10s;
    while (!first_stopped && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(first_stopped);
    std::this_thread::sleep_for(20ms);  // time for a wrongly stopped second job to show it
    EXPECT_FALSE(second_stopped);

    owner.request_stop_all();
    EXPECT_TRUE(forgets_all(owner));
    EXPECT_TRUE(second_stopped);
}

TEST(JobOwner, EndedThreadsAreForgottenAndAStartForgetsThem) {
    JobOwner owner;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(owner.start([](std::stop_token) {}));
    EXPECT_TRUE(forgets_all(owner));

    std::promise<void> started;
    std::atomic<bool> stopped = false;
    ASSERT_TRUE(owner.start(until_stopped(started, stopped)));
    started.get_future().wait();
    // Each start forgets the quick jobs that have ended before it: far
    // fewer than the hundred started are kept.
    constexpr int STARTS = 100;
    for (int i = 0; i < STARTS; ++i) {
        ASSERT_TRUE(owner.start([](std::stop_token) {}));
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_LT(owner.kept(), STARTS / 2u);
    const auto deadline = Clock::now() + 10s;
    while (owner.kept() > 1 && Clock::now() < deadline) {
        owner.forget_ended();
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(owner.kept(), 1u);  // the one that waits for its stop
    EXPECT_FALSE(stopped);
}

TEST(JobOwner, TheEndStopsTheJobsAndWaitsForThem) {
    std::promise<void> started;
    std::atomic<bool> stopped = false;
    {
        JobOwner owner;
        ASSERT_TRUE(owner.start(until_stopped(started, stopped)));
        started.get_future().wait();
    }
    EXPECT_TRUE(stopped);
}

TEST(JobOwner, TheEndWaitsNoLongerThanItsBoundForABodyThatIgnoresTheStop) {
    // The body outlives the test's owner and ends a while later.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::promise<void> started;
    JobOwner owner;
    ASSERT_TRUE(owner.start([release, ended, &started](std::stop_token) {
        started.set_value();
        while (!*release) std::this_thread::sleep_for(1ms);
        *ended = true;
    }));
    started.get_future().wait();

    const auto before = Clock::now();
    EXPECT_EQ(owner.stop_all_and_join(200ms), 1u);
    const auto taken = Clock::now() - before;
    EXPECT_GE(taken, 200ms);
    EXPECT_LT(taken, 5s);  // bounded: far below the body's endless wait
    EXPECT_EQ(owner.kept(), 0u);
    EXPECT_FALSE(*ended);

    *release = true;  // the detached thread ends on its own
    const auto deadline = Clock::now() + 10s;
    while (!*ended && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(*ended);
}

// The work begins on its own thread before anyone asks for it, and every
// caller gets its result; what the work throws reaches each of them.
TEST(WorkAhead, BeginsAtOnceOnAThreadOfItsOwnAndGivesEachCallerItsEnd) {
    std::promise<std::thread::id> began;
    WorkAhead<int> work([&began] {
        began.set_value(std::this_thread::get_id());
        return 42;
    });
    auto began_on = began.get_future();
    ASSERT_EQ(began_on.wait_for(10s), std::future_status::ready) << "the work waited for its result to be asked";
    EXPECT_NE(began_on.get(), std::this_thread::get_id());
    int seen = 0;
    std::jthread other([&] { seen = work.result(); });
    EXPECT_EQ(work.result(), 42);
    other.join();
    EXPECT_EQ(seen, 42);

    WorkAhead<int> failing([]() -> int { throw std::runtime_error("no tree"); });
    EXPECT_THROW((void)failing.result(), std::runtime_error);
    EXPECT_THROW((void)failing.result(), std::runtime_error);
}

}  // namespace
}  // namespace pelter
