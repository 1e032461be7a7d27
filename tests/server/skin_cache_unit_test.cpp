// The skin cache on its own, with readers that stand in for the disk: a read
// overtaken by a clear, and the bound on remembered misses.
#include "apps/qvs-devserver/skin_cache.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pelter::devserver {
namespace {

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string text_of(const std::shared_ptr<const Bytes>& content) {
    return content ? std::string(content->begin(), content->end()) : "(absent)";
}

SkinFileReader reads(std::string_view text) {
    return [bytes = text_bytes(text)]() -> std::expected<Bytes, std::string> { return bytes; };
}

SkinFileReader reads_nothing() {
    return []() -> std::expected<Bytes, std::string> { return std::unexpected(std::string("no such file")); };
}

TEST(SkinCacheUnit, AReadOvertakenByAClearDoesNotFillTheCache) {
    // A file absent or holding "old" when the read begins; stored anew and the
    // skin's cache cleared before the read ends.
    for (const bool absent_before : {false, true}) {
        SCOPED_TRACE(absent_before ? "absent before" : "old bytes before");
        SkinCache cache;
        const SkinFileReader overtaken = [&]() -> std::expected<Bytes, std::string> {
            clear_skin_cache(cache, "blue");
            if (absent_before) return std::unexpected(std::string("no such file"));
            return text_bytes("old");
        };
        EXPECT_EQ(text_of(cached_skin_file(cache, "blue", "index.html", overtaken)),
                  absent_before ? "(absent)" : "old");
        EXPECT_EQ(text_of(cached_skin_file(cache, "blue", "index.html", reads("new"))), "new");
        // From now on it is cached: the disk is not read again until the next clear.
        EXPECT_EQ(text_of(cached_skin_file(cache, "blue", "index.html", reads("newer"))), "new");
    }
}

TEST(SkinCacheUnit, AClearOfAnotherSkinLeavesAReadToFillTheCache) {
    SkinCache cache;
    const SkinFileReader read_while_red_is_cleared = [&]() -> std::expected<Bytes, std::string> {
        clear_skin_cache(cache, "red");
        return text_bytes("blue page");
    };
    EXPECT_EQ(text_of(cached_skin_file(cache, "blue", "a.html", read_while_red_is_cleared)), "blue page");
    EXPECT_EQ(text_of(cached_skin_file(cache, "blue", "a.html", reads("changed"))), "blue page");
}

TEST(SkinCacheUnit, MissesAreRememberedOnlyUpToTheLimits) {
    const struct {
        std::size_t max_misses;
        std::size_t max_miss_bytes;
        std::size_t names;  // distinct missing names asked for, each 10 bytes long
        std::size_t remembered;
    } cases[] = {
        {100, 1 << 20, 32'000, 100},
        {100'000, 1000, 32'000, 100},  // 100 names of 10 bytes
        {100, 1 << 20, 50, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.max_misses) + " names, " + std::to_string(c.max_miss_bytes) + " bytes");
        SkinCache cache;
        cache.max_misses = c.max_misses;
        cache.max_miss_bytes = c.max_miss_bytes;
        for (std::size_t i = 0; i < c.names; ++i) {
            const std::string name = "m" + std::to_string(100'000 + i).substr(1) + ".css";
            EXPECT_EQ(cached_skin_file(cache, "blue", name, reads_nothing()), nullptr);
        }
        EXPECT_EQ(cache.misses, c.remembered);
        EXPECT_EQ(cache.skins["blue"].files.size(), c.remembered);
        EXPECT_LE(cache.miss_bytes, c.max_miss_bytes);
        // A remembered miss stays absent even once the file exists; one past the
        // limits is looked up again.
        EXPECT_EQ(cached_skin_file(cache, "blue", "m00000.css", reads("now here")), nullptr);
        if (c.remembered < c.names) {
            EXPECT_EQ(text_of(cached_skin_file(cache, "blue", "m31999.css", reads("now here"))), "now here");
        }
        // Clearing gives the room back.
        clear_skin_cache(cache, "blue");
        EXPECT_EQ(cache.misses, 0u);
        EXPECT_EQ(cache.miss_bytes, 0u);
    }
}

TEST(SkinCacheUnit, FilesThatExistAreCachedWhateverTheMissLimits) {
    SkinCache cache;
    cache.max_misses = 0;
    EXPECT_EQ(cached_skin_file(cache, "blue", "gone.css", reads_nothing()), nullptr);
    EXPECT_EQ(text_of(cached_skin_file(cache, "blue", "gone.css", reads("came"))), "came");
    EXPECT_EQ(text_of(cached_skin_file(cache, "blue", "gone.css", reads("changed"))), "came");
}

}  // namespace
}  // namespace pelter::devserver
