/*
 * Turns samples of a growing byte count into a rate over a sliding window, and that rate into a
 * remaining time. The deque filled by add is what bytes_per_second reads, and its result, unknown
 * included, can go straight into time_left.
 */
#include "text/transfer_rate.hpp"

#include <cmath>

namespace pelter {

void TransferRate::add(RateClock::time_point at, std::uint64_t bytes_done) {
    samples_.push_back({at, bytes_done});
    // One sample at or before the window's start is kept as the anchor.
    while (samples_.size() >= 2 && samples_[1].at <= at - RATE_WINDOW) samples_.pop_front();
}

std::optional<double> TransferRate::bytes_per_second(RateClock::time_point now) const {
    if (samples_.empty()) return std::nullopt;
    const Sample* anchor = &samples_.front();
    // Trimming in add is relative to the last sample, but `now` may be later, so the anchor is
    // looked for again.
    for (const Sample& sample : samples_) {
        if (sample.at > now - RATE_WINDOW) break;
        anchor = &sample;
    }
    const Sample& latest = samples_.back();
    const auto span = now - anchor->at;
    // A count that went down would wrap the unsigned subtraction below.
    if (span < RATE_MIN_SPAN || latest.bytes < anchor->bytes) return std::nullopt;
    const double seconds = std::chrono::duration<double>(span).count();
    return static_cast<double>(latest.bytes - anchor->bytes) / seconds;
}

std::optional<std::chrono::seconds> time_left(std::uint64_t remaining, std::optional<double> rate) {
    if (remaining == 0) return std::chrono::seconds(0);
    if (!rate || *rate <= 0.0) return std::nullopt;
    // 10 bytes at 4.0 per second take 2.5 s, given as 3.
    return std::chrono::seconds(static_cast<std::int64_t>(std::ceil(static_cast<double>(remaining) / *rate)));
}

}  // namespace pelter
