// Sizes and durations as people read them.
#include "pelter/units.hpp"

#include <gtest/gtest.h>

namespace pelter {
namespace {

// The unit is chosen after rounding to one decimal: 52 bytes below 1 MiB is 1023.949 KiB and stays
// 1023.9 KiB, while 51 below would already round up to 1.0 MiB.
TEST(Units, Sizes) {
    const struct {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {1024 * 1024 - 1, "1.0 MiB"},  // would round to 1024.0 KiB
        {1024 * 1024 - 52, "1023.9 KiB"},
        {13002342, "12.4 MiB"},
        {std::uint64_t{48} << 20, "48.0 MiB"},
        {(std::uint64_t{3} << 30) + (std::uint64_t{1} << 29), "3.5 GiB"},
        {std::uint64_t{5} << 40, "5.0 TiB"},
        {UINT64_MAX, "16.0 EiB"},
    };
    for (const auto& c : cases) EXPECT_EQ(size_text(c.bytes), c.text) << c.bytes;
}

// At most two units are shown and the rest is dropped, not rounded: 7650 s is 2 h 7 min 30 s and
// reads "2 h 7 min". A zero second unit is kept, and a negative duration counts as zero.
TEST(Units, Durations) {
    using std::chrono::seconds;
    const struct {
        seconds duration;
        const char* text;
    } cases[] = {
        {seconds(0), "0 s"},          {seconds(12), "12 s"},       {seconds(59), "59 s"},
        {seconds(60), "1 min 0 s"},   {seconds(185), "3 min 5 s"}, {seconds(3600), "1 h 0 min"},
        {seconds(7650), "2 h 7 min"}, {seconds(-5), "0 s"},
    };
    for (const auto& c : cases) EXPECT_EQ(duration_text(c.duration), c.text) << c.duration.count();
}

}  // namespace
}  // namespace pelter
