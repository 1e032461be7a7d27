// A deploy asked to stop against the real development server, whose slow
// replies keep it busy long enough for the stop to land in its middle: it
// sends no more stores, waits only briefly for the answers in flight, never
// clears the cache, and its last event counts each file as stored,
// unconfirmed (sent, unanswered) or not sent.
#include "text/event_text.hpp"
#include "fault_support.hpp"
#include "obfuscate.hpp"
#include "pelter/skins.hpp"
#include "stored_words.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <stop_token>

namespace pelter::test {
namespace {

constexpr int FILES = 600;
constexpr std::size_t FILE_BYTES = 100;
constexpr std::uint64_t STOP_AT = 50;  // the Uploading event whose arrival asks the stop

struct StoppedRun {
    std::vector<DeployEvent> events;
    std::vector<std::string> started;  // the names of the Uploading events
};

// Runs a deploy of `source` to `skin`; `stop_when` is asked of each event
// as it arrives, and a true asks the job to stop. `receive`: how long a
// reply may take (0: for ever).
template <class StopWhen>
StoppedRun deploy(const DevServer& server, const std::string& skin, const TempDir& source, std::stop_source stop,
                  StopWhen stop_when, std::chrono::milliseconds receive = SHORT_TIMEOUTS.receive) {
    auto [sender, receiver] = make_channel<DeployEvent>();
    JobRequest settings = settings_for(server, skin, source.path().string());
    settings.timeouts.receive = receive;
    std::jthread worker([settings = std::move(settings), sender = std::move(sender), stop = stop.get_token()] {
        run_deploy({settings, DeployKind::Full}, sender, stop);
    });
    StoppedRun run;
    while (auto event = receiver.receive()) {
        if (const auto* uploading = std::get_if<DeployEvent::Uploading>(&event->value))
            run.started.push_back(uploading->name);
        if (stop_when(*event)) stop.request_stop();
        run.events.push_back(std::move(*event));
    }
    return run;
}

// The log line part of a cache clear of `skin`.
std::string cache_clear_of(const std::string& skin) {
    const std::string command = reveal(CMD_CLEAR_SKIN_CACHE);
    return " command " + command.substr(0, command.find(' ')) + " skin=\"" + skin + "\" ok";
}

std::set<std::string> server_files(const DevServer& server, const std::string& skin) {
    Session session = open_session(server);
    auto files = list_skin_files(session, skin);
    EXPECT_TRUE(files.has_value()) << files.error();
    std::set<std::string> names;
    if (files)
        for (const SkinFile& file : *files) names.insert(file.name);
    return names;
}

void write_files(TempDir& source, int count) {
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%04d.txt", i);
        source.write(name, std::string(FILE_BYTES, 'a' + i % 26));
    }
}

// Asks the stop on the Uploading event of file `index`.
auto stop_at_upload(std::uint64_t index) {
    return [index](const DeployEvent& event) {
        const auto* uploading = std::get_if<DeployEvent::Uploading>(&event.value);
        return uploading && uploading->index == index;
    };
}

class DeployStop : public ::testing::Test {
protected:
    void SetUp() override { write_files(source, FILES); }
    TempDir source;
};

TEST_F(DeployStop, MidUploadNothingMoreIsSentEachFileIsCountedAndTheCacheIsLeftAlone) {
    DevServer server = start_faulty_server({"slow-replies:5"});
    const StoppedRun run = deploy(server, "stopped", source, std::stop_source(), [](const DeployEvent& event) {
        const auto* uploading = std::get_if<DeployEvent::Uploading>(&event.value);
        return uploading && uploading->index == STOP_AT;
    });
    ASSERT_FALSE(run.events.empty());
    const auto* stopped = std::get_if<DeployEvent::Stopped>(&run.events.back().value);
    ASSERT_NE(stopped, nullptr) << describe(run.events.back());
    const DeployEvent::Done& counts = stopped->counts;
    // Stopped in the middle: the stop came after the 50th start, long before the 600th.
    EXPECT_GE(run.started.size(), STOP_AT);
    EXPECT_LT(run.started.size(), static_cast<std::size_t>(FILES));
    // Every file is stored, unconfirmed or not sent, and none failed; the
    // last one started may have met the stop before it was sent.
    const std::uint64_t sent = counts.uploaded + stopped->unconfirmed;
    EXPECT_EQ(sent + stopped->not_sent, static_cast<std::uint64_t>(FILES));
    EXPECT_LE(sent, run.started.size());
    EXPECT_GE(sent + 1, run.started.size());
    EXPECT_EQ(counts.total, static_cast<std::uint64_t>(FILES));
    EXPECT_EQ(counts.bytes, counts.uploaded * FILE_BYTES);
    EXPECT_EQ(counts.errors, 0u);
    for (const DeployEvent& event : run.events) {
        EXPECT_FALSE(std::holds_alternative<DeployEvent::ClearingCache>(event.value));
        EXPECT_FALSE(std::holds_alternative<DeployEvent::FileFailed>(event.value)) << describe(event);
    }
    // The server has every file stored, and none that was not started.
    const std::set<std::string> on_server = server_files(server, "stopped");
    std::set<std::string> stored;
    for (const DeployEvent& event : run.events)
        if (const auto* file = std::get_if<DeployEvent::Stored>(&event.value)) stored.insert(file->name);
    EXPECT_EQ(stored.size(), counts.uploaded);
    EXPECT_TRUE(std::ranges::includes(on_server, stored));
    EXPECT_TRUE(std::ranges::includes(std::set<std::string>(run.started.begin(), run.started.end()), on_server));
    EXPECT_EQ(server.log_text().find(cache_clear_of("stopped")), std::string::npos);
    EXPECT_EQ(*deploy_event_line(run.events.back(), "stopped"),
              "Stopped. " + std::to_string(counts.uploaded) + "/600 files stored (" + std::to_string(counts.bytes) +
                  " bytes), " + std::to_string(stopped->unconfirmed) + " unconfirmed, " +
                  std::to_string(stopped->not_sent) + " not sent, 0 errors; cache not cleared");

    // The same deploy not stopped clears the cache, as the log shows.
    const StoppedRun whole = deploy(server, "whole", source, std::stop_source(),
                                    [](const DeployEvent&) { return false; });
    EXPECT_EQ(describe(whole.events.back()), "Done 600/600 60000 bytes 0 errors");
    EXPECT_NE(server.log_text().find(cache_clear_of("whole")), std::string::npos);
}

TEST_F(DeployStop, BeforeTheUploadsNothingIsSentAndTheCountsAreZero) {
    // Each command answered after 300 ms: the stop asked on the listing's
    // event lands while the skins are being listed, even on a loaded machine.
    DevServer server = start_faulty_server({"slow-replies:300"});
    // Asked while the job connects: the stop comes before any skin is listed.
    std::stop_source stop;
    stop.request_stop();
    const StoppedRun run = deploy(server, "never", source, stop, [](const DeployEvent&) { return false; });
    EXPECT_EQ(describe(run.events),
              (std::vector<std::string>{"Connecting", "LoggedIn",
                                        "Stopped after Done 0/0 0 bytes 0 errors, 0 unconfirmed 0 not sent"}));

    // Asked on the event that the skins are being listed.
    const StoppedRun listing = deploy(server, "listing", source, std::stop_source(), [](const DeployEvent& event) {
        return std::holds_alternative<DeployEvent::ListingSkins>(event.value);
    });
    ASSERT_FALSE(listing.events.empty());
    EXPECT_EQ(describe(listing.events.back()), "Stopped after Done 0/600 0 bytes 0 errors, 0 unconfirmed 600 not sent");
    EXPECT_TRUE(listing.started.empty());
    EXPECT_EQ(server.log_text().find(cache_clear_of("listing")), std::string::npos);
}

// Every store of a small deploy is sent before its first answer; a stop asked
// then, while the answers are awaited, still leaves the cache alone.
TEST(DeployStopAtTheEnd, AStopWhileTheLastAnswersAreAwaitedLeavesTheCacheAlone) {
    TempDir source;
    write_files(source, 5);
    DevServer server = start_faulty_server({"slow-replies:300"});
    // The first answer comes only once all five are sent.
    const StoppedRun run = deploy(server, "small", source, std::stop_source(), [](const DeployEvent& event) {
        return std::holds_alternative<DeployEvent::Stored>(event.value);
    });
    ASSERT_FALSE(run.events.empty());
    const auto* stopped = std::get_if<DeployEvent::Stopped>(&run.events.back().value);
    ASSERT_NE(stopped, nullptr) << describe(run.events.back());
    EXPECT_EQ(stopped->counts.uploaded + stopped->unconfirmed, 5u);
    EXPECT_EQ(stopped->not_sent, 0u);
    for (const DeployEvent& event : run.events)
        EXPECT_FALSE(std::holds_alternative<DeployEvent::ClearingCache>(event.value)) << describe(event);
    EXPECT_EQ(server.log_text().find(cache_clear_of("small")), std::string::npos) << server.log_text();
}

// A server that takes a second a store is not waited for store by store:
// the stop's short wait ends with most of the stores in flight unanswered,
// counted as unconfirmed, and the connection closed.
TEST(DeployStopAtTheEnd, ASlowServersUnansweredStoresAreUnconfirmedNotAwaited) {
    constexpr int SLOW_FILES = 40;
    TempDir source;
    write_files(source, SLOW_FILES);
    DevServer server = start_faulty_server({"slow-replies:1000"});
    // Each reply is given long enough that only the stop can cut the wait short.
    const StoppedRun run = deploy(server, "slow", source, std::stop_source(), stop_at_upload(SLOW_FILES),
                                  std::chrono::seconds(30));
    ASSERT_FALSE(run.events.empty());
    const auto* stopped = std::get_if<DeployEvent::Stopped>(&run.events.back().value);
    ASSERT_NE(stopped, nullptr) << describe(run.events.back());
    // All but perhaps the last were sent at once; a few answers came within
    // the wait, the rest never.
    EXPECT_EQ(stopped->counts.uploaded + stopped->unconfirmed + stopped->not_sent,
              static_cast<std::uint64_t>(SLOW_FILES));
    EXPECT_GT(stopped->unconfirmed, static_cast<std::uint64_t>(SLOW_FILES / 2));
    EXPECT_LE(stopped->not_sent, 1u);
    EXPECT_EQ(stopped->counts.errors, 0u);
    for (const DeployEvent& event : run.events)
        EXPECT_FALSE(std::holds_alternative<DeployEvent::FileFailed>(event.value)) << describe(event);
}

// A server that stops answering while the deploy waits for a reply, with no
// reply time-out at all: a stop asked during that wait still ends it, no
// store failed, the unanswered ones unconfirmed.
TEST(DeployStopAtTheEnd, AStopEndsAWaitForAServerGoneSilent) {
    constexpr int SILENT_FILES = 40;
    TempDir source;
    write_files(source, SILENT_FILES);
    // The login, the listing, the creation and a store or two are answered.
    DevServer server = start_faulty_server({"stall-after:5"});
    std::stop_source stop;
    std::jthread asker;
    const StoppedRun run = deploy(
        server, "silent", source, stop,
        [&](const DeployEvent& event) {
            // Asked a little after the last start, while the job waits for an answer.
            if (const auto* stored = std::get_if<DeployEvent::Stored>(&event.value); stored && !asker.joinable())
                asker = std::jthread([stop] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    stop.request_stop();
                });
            return false;
        },
        std::chrono::milliseconds(0));
    ASSERT_FALSE(run.events.empty());
    const auto* stopped = std::get_if<DeployEvent::Stopped>(&run.events.back().value);
    ASSERT_NE(stopped, nullptr) << describe(run.events.back());
    EXPECT_GE(stopped->counts.uploaded, 1u);
    EXPECT_GT(stopped->unconfirmed, static_cast<std::uint64_t>(SILENT_FILES / 2));
    EXPECT_EQ(stopped->counts.errors, 0u);
    EXPECT_EQ(stopped->counts.uploaded + stopped->unconfirmed + stopped->not_sent,
              static_cast<std::uint64_t>(SILENT_FILES));
    for (const DeployEvent& event : run.events)
        EXPECT_FALSE(std::holds_alternative<DeployEvent::FileFailed>(event.value)) << describe(event);
}

}  // namespace
}  // namespace pelter::test
