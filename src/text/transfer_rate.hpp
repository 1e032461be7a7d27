// The rate of a transfer over its recent past and the time it has left: pure
// arithmetic on samples of the bytes done so far, taken by whoever shows them.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace pelter {

using RateClock = std::chrono::steady_clock;

// How far back the rate looks: long enough to even out files of different
// sizes, short enough that a stall shows within seconds.
inline constexpr std::chrono::milliseconds RATE_WINDOW{4'000};
// The least span of samples that gives a rate: before it the rate is unknown.
inline constexpr std::chrono::milliseconds RATE_MIN_SPAN{1'000};

class TransferRate {
public:
    // `bytes_done` so far at `at`; samples come in time order.
    void add(RateClock::time_point at, std::uint64_t bytes_done);

    // Bytes per second from the last sample at or before the window's start
    // (or the first sample) to `now`, so that a transfer that has stalled
    // since its last sample slows down as `now` moves on. Unknown until the
    // samples span RATE_MIN_SPAN.
    std::optional<double> bytes_per_second(RateClock::time_point now) const;

private:
    struct Sample {
        RateClock::time_point at;
        std::uint64_t bytes;
    };
    std::deque<Sample> samples_;  // the first at or before the window's start, when any is
};

// `remaining` bytes at `rate`, in whole seconds rounded up; unknown while the
// rate is unknown or zero.
std::optional<std::chrono::seconds> time_left(std::uint64_t remaining, std::optional<double> rate);

}  // namespace pelter
