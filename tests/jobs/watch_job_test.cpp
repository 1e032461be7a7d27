// The watching job in this process against a real development server: its
// events in order, one batch per quiet spell, the record kept as it stores,
// and a stop that ends it with Stopped; folders it cannot watch told, and
// its folder going ends it. (Run under ThreadSanitizer too: the job hands its
// deploy steps to a thread of their own.)
#include "support/devserver.hpp"
#include "support/temp_dir.hpp"
#include "engine/watch_job.hpp"
#include "text/watch_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace pelter {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class WatchJob : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);
        source.write("index.html", "v1");
    }

    void start(AddWatch add_watch = add_inotify_watch) {
        JobRequest settings{.skin_name = "live",
                            .source_dir = folder.string(),
                            .server = server.host(),
                            .user = server.user(),
                            .password = server.password(),
                            .port = server.port()};
        auto [sender, receiver] = make_channel<WatchEvent>();
        events.emplace(std::move(receiver));
        job = std::jthread([sender = std::move(sender), settings, add_watch](std::stop_token stop) mutable {
            run_watch_job(std::move(sender), settings, WatchOptions{.debounce = 100ms, .add_watch = add_watch}, stop);
        });
    }

    // The log lines of the events up to the first of kind T (included).
    template <class T>
    std::vector<std::string> lines_until() {
        std::vector<std::string> lines;
        while (auto event = events->receive()) {
            if (auto line = watch_event_line(*event, "live")) lines.push_back(*line);
            if (std::holds_alternative<T>(event->value)) return lines;
        }
        ADD_FAILURE() << "the job ended first: " << ::testing::PrintToString(lines);
        return lines;
    }

    // The next batch, the events before it passed over.
    WatchEvent::Batch next_batch() {
        while (auto event = events->receive()) {
            if (auto* batch = std::get_if<WatchEvent::Batch>(&event->value)) return std::move(*batch);
        }
        ADD_FAILURE() << "the job ended first";
        return {};
    }

    test::TempDir source;
    fs::path folder = source.path();  // the one watched
    test::TempDir state;
    test::DevServer server = test::DevServer::start();
    std::optional<Receiver<WatchEvent>> events;
    std::jthread job;
};

TEST_F(WatchJob, DeploysWhatChangedThenOneBatchPerQuietSpellUntilStopped) {
    start();
    EXPECT_EQ(lines_until<WatchEvent::Watching>(),
              (std::vector<std::string>{"Deploying what changed...", "Listing skins...", "Creating skin 'live'...",
                                        "Clearing cache...", "Done. 1/1 files uploaded (2 bytes), 0 errors",
                                        "Watching 1 folder for changes"}));

    source.write("index.html", "v2!");
    source.write("css/site.css", "a{}");
    const auto batch = lines_until<WatchEvent::Batch>();
    ASSERT_EQ(batch.size(), 1u) << ::testing::PrintToString(batch);
    EXPECT_TRUE(batch[0].starts_with("2 files (6 bytes) in ")) << batch[0];

    job.request_stop();
    EXPECT_EQ(lines_until<WatchEvent::Stopped>(), std::vector<std::string>{"Watch stopped"});
    job.join();

    // The record knows both stores: a later deploy of what changed sends nothing.
    source.write("other.txt", "new");
    start();
    const auto again = lines_until<WatchEvent::Watching>();
    EXPECT_NE(std::ranges::find(again, "Done. 1/1 files uploaded (3 bytes), 0 errors"), again.end())
        << ::testing::PrintToString(again);
}

TEST_F(WatchJob, ABatchTakesWhatTheKernelNamedAsTheWholeWalkWouldSeeIt) {
    source.write(".git/config", "v1");
    source.write("quiet/page.html", "q");
    start();
    lines_until<WatchEvent::Watching>();

    // A folder that appears with files already inside (moved in whole), a
    // save in an excluded folder and an excluded file inside the new one.
    const test::TempDir staging;
    staging.write("fresh/deep/a.js", "aa");
    staging.write("fresh/b.js", "b");
    staging.write("fresh/.env", "secret");
    fs::rename(staging.path() / "fresh", folder / "fresh");
    source.write(".git/config", "v2");
    WatchEvent::Batch batch = next_batch();
    std::ranges::sort(batch.files);
    EXPECT_EQ(batch.files, (std::vector<std::string>{"fresh/b.js", "fresh/deep/a.js"}));
    EXPECT_EQ(batch.bytes, 3u);
    EXPECT_FALSE(batch.error);
    EXPECT_TRUE(batch.failed.empty());
    job.request_stop();
    lines_until<WatchEvent::Stopped>();
}

// The kernel's queue runs over while the first deploy waits on a slow
// server: the changes named are lost, so the watch deploys what changed
// after a look at the whole tree, which finds the file saved in the flood.
TEST_F(WatchJob, AQueueThatRanOverIsFollowedByALookAtTheWholeTree) {
    test::DevServerOptions slow;
    slow.extra_args = {"--fault", "slow-replies:300"};
    server = test::DevServer::start(slow);
    start();
    EXPECT_EQ(lines_until<WatchEvent::PassStarting>(), std::vector<std::string>{"Deploying what changed..."});
    // Far more events than the kernel queues (16,384 by default), each name new.
    const int flood = 20'000;
    for (int i = 0; i < flood / 2; ++i) {
        const fs::path file = folder / ("flood-" + std::to_string(i));
        std::ofstream{file};
        fs::remove(file);
    }
    source.write("kept.html", "saved in the flood");
    bool overflowed = false;
    while (auto event = events->receive()) {
        if (const auto* pass = std::get_if<WatchEvent::PassStarting>(&event->value))
            overflowed = overflowed || pass->reason == PassReason::Overflowed;
        if (const auto* pass = std::get_if<WatchEvent::Pass>(&event->value);
            overflowed && pass && std::holds_alternative<DeployEvent::Done>(pass->event.value))
            break;
    }
    ASSERT_TRUE(overflowed);
    const fs::path stored = server.data_dir() / "skins" / "live" / "kept.html";
    EXPECT_TRUE(fs::exists(stored)) << stored;
    job.request_stop();
    lines_until<WatchEvent::Stopped>();
}

TEST_F(WatchJob, AServerThatCannotBeReachedAtTheStartFailsIt) {
    server.stop();
    start();
    const auto lines = lines_until<WatchEvent::Failed>();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("ERROR: connect ")) << lines.back();
}

// Refuses the watch of the folders named (by their last part) with the error given.
AddWatch refusing(std::map<std::string, int> refused) {
    return [refused = std::move(refused)](int fd, const fs::path& folder, std::uint32_t mask) {
        const auto found = refused.find(folder.filename().string());
        return found == refused.end() ? add_inotify_watch(fd, folder, mask) : -found->second;
    };
}

TEST_F(WatchJob, FoldersThatCannotBeWatchedAreCountedAndNamedAndTheWatchGoesOn) {
    struct Case {
        const char* name;
        std::map<std::string, int> refused;
        std::string warning;  // how it begins
        std::vector<std::string> in_warning;
    };
    const Case cases[] = {
        {"no permission",
         {{"private", EACCES}},
         "warning: 1 folder not watched, so saves in it are not uploaded: private: Permission denied (os error 13)",
         {}},
        {"the limit of watches",
         {{"private", ENOSPC}, {"keys", ENOSPC}},
         "warning: 2 folders not watched, so saves in them are not uploaded: the limit of inotify watches "
         "(fs.inotify.max_user_watches",
         {"raise it with 'sudo sysctl fs.inotify.max_user_watches=", "/etc/sysctl.d/", "start the watch again"}},
    };
    source.make_dir("private/keys");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(refusing(c.refused));
        const auto lines = lines_until<WatchEvent::Watching>();
        ASSERT_FALSE(lines.empty());
        const std::uint64_t not_watched = c.refused.size();
        EXPECT_EQ(lines.back(), "Watching " + std::to_string(3 - not_watched) + " of 3 folders for changes");
        ASSERT_TRUE(lines.front().starts_with(c.warning)) << lines.front();  // told before the first deploy
        for (const std::string& part : c.in_warning) EXPECT_NE(lines.front().find(part), std::string::npos) << part;

        // The folders watched go on being uploaded.
        source.write("index.html", std::string("after ") + c.name);
        EXPECT_EQ(lines_until<WatchEvent::Batch>().size(), 1u);
        job.request_stop();
        lines_until<WatchEvent::Stopped>();
        job.join();
    }
}

TEST_F(WatchJob, TheWatchedFolderGoingEndsTheWatchWithAnError) {
    struct Case {
        const char* name;
        // Makes the folder go; a folder above it going tells nothing until a save.
        void (*make_it_go)(const fs::path& parent);
    };
    const Case cases[] = {
        {"removed", [](const fs::path& parent) { fs::remove_all(parent / "skin"); }},
        {"renamed", [](const fs::path& parent) { fs::rename(parent / "skin", parent / "old-skin"); }},
        {"a folder above it renamed",
         [](const fs::path& parent) {
             fs::rename(parent, parent.string() + "-moved");
             std::ofstream(parent.string() + "-moved/skin/index.html") << "saved where it went";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path parent = source.path() / c.name;
        folder = parent / "skin";
        fs::create_directories(folder / "css");
        std::ofstream(folder / "index.html") << "v1";
        start();
        lines_until<WatchEvent::Watching>();
        c.make_it_go(parent);
        const auto lines = lines_until<WatchEvent::Failed>();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(),
                  "ERROR: the watched folder " + folder.string() + " was removed or renamed; watch ended");
        job.join();
    }
}

}  // namespace
}  // namespace pelter
