// When a batch of changes is ready: once the tree has been quiet for the
// debounce since its last change. Also remembers the first change of the
// batch, from which a batch's time is counted. Plain state, no clock of its own.
#pragma once

#include <chrono>
#include <optional>

namespace pelter {

class Debounce {
public:
    using Clock = std::chrono::steady_clock;

    explicit Debounce(std::chrono::milliseconds quiet) : quiet_(quiet) {}

    void changed(Clock::time_point at);
    // When the batch will be ready unless more changes come; none without changes.
    std::optional<Clock::time_point> due() const;
    bool ready(Clock::time_point now) const;
    // The first change since the last take; none without changes.
    std::optional<Clock::time_point> first_change() const { return first_; }
    // Starts the next batch: no changes.
    void take();

private:
    std::chrono::milliseconds quiet_;
    std::optional<Clock::time_point> first_;
    std::optional<Clock::time_point> last_;
};

}  // namespace pelter
