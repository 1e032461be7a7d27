// The rate over the recent past and the time left, from samples of bytes done.
#include "text/transfer_rate.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace pelter {
namespace {

using namespace std::chrono_literals;
// Feeds TransferRate timed running totals of bytes, asks it for a rate at a chosen moment, and
// checks separately how time_left turns a rate and the bytes remaining into whole seconds. An
// empty optional means no rate or no end can be told yet, which is distinct from a known rate of
// zero.
constexpr std::uint64_t MIB = 1 << 20;
const RateClock::time_point T0{};

struct Case {
    const char* what;
    std::vector<std::pair<std::chrono::milliseconds, std::uint64_t>> samples;  // at T0 + first
    std::chrono::milliseconds now;
    std::optional<double> rate;  // bytes per second
};

TEST(TransferRate, OverTheRecentWindow) {
    const Case cases[] = {
        {"no sample", {}, 0ms, std::nullopt},
        {"one sample, asked at once", {{0ms, 5 * MIB}}, 0ms, std::nullopt},
        {"samples spanning less than a second", {{0ms, 0}, {500ms, MIB}}, 900ms, std::nullopt},
        {"a steady MiB a second", {{0ms, 0}, {1000ms, MIB}, {2000ms, 2 * MIB}, {3000ms, 3 * MIB}}, 3000ms, double(MIB)},
        {"only the last four seconds count",
         {{0ms, 0}, {10'000ms, 100 * MIB}, {12'000ms, 102 * MIB}, {14'000ms, 104 * MIB}},
         14'000ms,
         double(MIB)},
        {"a stall since the last sample slows it",
         {{0ms, 0}, {1000ms, 2 * MIB}, {2000ms, 4 * MIB}},
         4000ms,
         double(MIB)},
        {"a stall as long as the window gives zero", {{0ms, 0}, {1000ms, 4 * MIB}, {2000ms, 8 * MIB}}, 6000ms, 0.0},
        {"a stall with samples taken meanwhile gives zero",
         {{0ms, 0}, {1000ms, 8 * MIB}, {3000ms, 8 * MIB}, {5000ms, 8 * MIB}, {6000ms, 8 * MIB}},
         6000ms,
         0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TransferRate rate;
        // The samples are totals so far, not increments: from 100 MiB at 10 s to 104 MiB at 14 s
        // is 4 MiB in 4 s, 1 MiB/s.
        for (const auto& [at, bytes] : c.samples) rate.add(T0 + at, bytes);
        // The window ends at the moment asked, not at the last sample: 4 MiB by 2 s, asked at 4 s,
        // gives 1 MiB/s and not 2.
        const std::optional<double> got = rate.bytes_per_second(T0 + c.now);
        ASSERT_EQ(got.has_value(), c.rate.has_value());
        if (got) {
            EXPECT_NEAR(*got, *c.rate, 1.0);
        }
    }
}

TEST(TransferRate, TimeLeft) {
    const struct {
        std::uint64_t remaining;
        std::optional<double> rate;
        std::optional<std::chrono::seconds> left;
    } cases[] = {
        {10 * MIB, 2.0 * MIB, 5s},
        {10 * MIB + 1, 2.0 * MIB, 6s},  // rounded up
        {10 * MIB, 0.0, std::nullopt},  // stalled: no end in sight
        {10 * MIB, std::nullopt, std::nullopt},
        {0, std::nullopt, 0s},
    };
    // 10 MiB at 2 MiB/s is 5 s, and one byte more makes it 6. With nothing remaining the answer is
    // 0 s even without a rate.
    for (const auto& c : cases) EXPECT_EQ(time_left(c.remaining, c.rate), c.left) << c.remaining;
}

}  // namespace
}  // namespace pelter
