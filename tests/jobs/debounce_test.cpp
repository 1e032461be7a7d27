// When a batch is due: the tree quiet for the debounce after its last change,
// the batch's time counted from its first.
#include "engine/debounce.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace pelter {
namespace {

using namespace std::chrono_literals;
using Clock = Debounce::Clock;

// Feeds a Debounce with change times and checks when it calls the batch ready, when it is due and
// which change it counts as the first. The times are offsets from a fixed start, so no test sleeps
// or reads a clock.
struct Case {
    const char* what;
    std::vector<int> changes_at_ms;  // since the start
    int now_ms;
    bool ready;
    int due_ms;  // -1: none
};

TEST(Debounce, IsReadyOnlyOnceTheTreeHasBeenQuietForItsTime) {
    const std::vector<Case> cases = {
        {"no change", {}, 1000, false, -1},
        {"one change, too soon", {0}, 149, false, 150},
        {"one change, quiet long enough", {0}, 150, true, 150},
        {"a later change pushes it back", {0, 100}, 200, false, 250},
        {"a burst, then quiet", {0, 10, 20, 30, 40}, 190, true, 190},
    };
    const Clock::time_point start{};
    for (const Case& c : cases) {
        // A fresh object for each case, so no change carries over from the one before.
        Debounce debounce(150ms);
        for (int at : c.changes_at_ms) debounce.changed(start + std::chrono::milliseconds(at));
        EXPECT_EQ(debounce.ready(start + std::chrono::milliseconds(c.now_ms)), c.ready) << c.what;
        if (c.due_ms < 0) {
            EXPECT_FALSE(debounce.due()) << c.what;
        } else {
            // The due time follows the last change while first_change stays with the first:
            // changes at 0 and 100 give 100 + 150 = 250 and 0.
            EXPECT_EQ(debounce.due(), start + std::chrono::milliseconds(c.due_ms)) << c.what;
            EXPECT_EQ(debounce.first_change(), start + std::chrono::milliseconds(c.changes_at_ms.front())) << c.what;
        }
    }
}

TEST(Debounce, TakingABatchStartsTheNextFromNothing) {
    const Clock::time_point start{};
    Debounce debounce(50ms);
    debounce.changed(start);
    debounce.take();
    EXPECT_FALSE(debounce.due());
    // One second is far beyond the 50 ms, so a change that survived take() would show as ready.
    EXPECT_FALSE(debounce.ready(start + 1s));
    debounce.changed(start + 2s);
    EXPECT_EQ(debounce.first_change(), start + 2s);
}

}  // namespace
}  // namespace pelter
