// The watching job in this process against a real development server: its
// events in order, one batch per quiet spell, the record kept as it stores,
// and a stop that ends it with Stopped. (Run under ThreadSanitizer too: the
// job hands its deploy steps to a thread of their own.)
#include "devserver.hpp"
#include "temp_dir.hpp"
#include "watch_job.hpp"
#include "watch_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace pelter {
namespace {

using namespace std::chrono_literals;

class WatchJob : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);
        source.write("index.html", "v1");
    }

    void start() {
        ConnectionSettings settings{.skin_name = "live", .source_dir = source.path().string(),
                                    .server = server.host(), .user = server.user(),
                                    .password = server.password(), .port = server.port()};
        auto [sender, receiver] = make_channel<WatchEvent>();
        events.emplace(std::move(receiver));
        job = std::jthread([sender = std::move(sender), settings](std::stop_token stop) mutable {
            run_watch_job(std::move(sender), settings, WatchOptions{.debounce = 100ms}, stop);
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

    test::TempDir source;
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

TEST_F(WatchJob, AServerThatCannotBeReachedAtTheStartFailsIt) {
    server.stop();
    start();
    const auto lines = lines_until<WatchEvent::Failed>();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("ERROR: connect ")) << lines.back();
}

}  // namespace
}  // namespace pelter
