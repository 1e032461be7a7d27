// The publish history on disk: what is saved is what loads, whatever the
// names hold; only the newest publishes are kept; a file that is not this
// server's history is an error, never an empty history.
#include "record/publish_history.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace pelter {
namespace {

TEST(PublishHistory, WhatIsSavedLoadsAsItWasWithTheNewestKept) {
    test::TempDir dir;
    const PublishKey key{"qvs.example.com", 4000};
    PublishHistory history;
    history.push_back({1, {{std::nullopt, "blue", "red", true}}});
    // Names holding a space, a tab, quotes, a line break and %41 must come back byte for byte; %41
    // must not turn into a letter.
    history.push_back(
        {2,
         {{"example.com", "a b\t\"c\"\n%41", std::nullopt, false}, {"-", "-", "", false}, {"=x", "=y", "=z", false}}});
    ASSERT_TRUE(save_publish_history(dir.path(), key, history));
    EXPECT_EQ(load_publish_history(dir.path(), key), history);

    // Adds MAX_PUBLISHES entries to the two above, so two are over: times 1 and 2 drop out and 3
    // becomes the oldest kept.
    for (std::int64_t i = 3; i < 3 + static_cast<std::int64_t>(MAX_PUBLISHES); ++i)
        history.push_back({i, {{std::nullopt, "s" + std::to_string(i), "p", false}}});
    ASSERT_TRUE(save_publish_history(dir.path(), key, history));
    auto kept = load_publish_history(dir.path(), key);
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), MAX_PUBLISHES);
    EXPECT_EQ(kept->front().time, 3);
    EXPECT_EQ(kept->back(), history.back());
    // Another server's is its own, and empty.
    EXPECT_EQ(load_publish_history(dir.path(), {"qvs.example.com", 4001}), PublishHistory{});
}

TEST(PublishHistory, AFileThatIsNotThisServersHistoryIsAnError) {
    test::TempDir dir;
    const PublishKey key{"127.0.0.1", 11024};
    ASSERT_TRUE(save_publish_history(dir.path(), key, {{5, {{std::nullopt, "blue", "red", false}}}}));
    const auto path = publish_history_path(dir.path(), key);
    std::string text;
    {
        std::ifstream in(path);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The first text lacks the file's last byte, two have a line added to a valid file, and the
    // last names another host with the same port.
    for (const std::string& broken :
         std::vector<std::string>{text.substr(0, text.size() - 1), text + "change server x y 0\n", text + "publish\n",
                                  std::string("pelter publish history 1\nkey other 11024\n")}) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is loaded.
        std::ofstream(path, std::ios::trunc) << broken;
        EXPECT_FALSE(load_publish_history(dir.path(), key)) << broken;
    }
}

TEST(PublishHistory, TheLastChangeOfAScopeIsTheNewestNotRolledBack) {
    PublishHistory history{{1, {{std::nullopt, "a", "x", false}, {"d", "a", "y", false}}},
                           {2, {{std::nullopt, "b", "a", true}}},
                           {3, {{"d", "c", "a", false}}}};
    // The change in history[1] has its flag set and is passed over, leaving the one in history[0].
    // The result points into the caller's history, hence the comparison by address.
    EXPECT_EQ(last_change_of(history, std::nullopt), &history[0].changes[0]);
    EXPECT_EQ(last_change_of(history, "d"), &history[2].changes[0]);
    EXPECT_EQ(last_change_of(history, "other"), nullptr);
}

}  // namespace
}  // namespace pelter
