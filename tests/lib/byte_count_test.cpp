// Sizes as the window shows them: whole bytes below 1 KiB, then one decimal
// in the unit that keeps the number at 1 or more.
#include "pelter/byte_count.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace pelter {
namespace {

TEST(ByteSizeText, PicksTheUnitAndRoundsToOneDecimal) {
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
        {12ull * 1024 * 1024 + 400 * 1024, "12.4 MiB"},
        {3ull << 30, "3.0 GiB"},
        {5ull << 40, "5.0 TiB"},
        {UINT64_MAX, "16777216.0 TiB"},
    };
    for (const auto& c : cases) EXPECT_EQ(byte_size_text(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace pelter
