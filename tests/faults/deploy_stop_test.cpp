// A deploy asked to stop against the real development server, whose slow
// replies keep it busy long enough for the stop to land in its middle: it
// sends no more stores, every store it sent is answered and counted, the
// cache is not cleared, and its last event says how far it went.
#include "event_text.hpp"
#include "fault_support.hpp"
#include "obfuscate.hpp"
#include "pelter/skins.hpp"
#include "stored_words.hpp"
#include "temp_dir.hpp"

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
// as it arrives, and a true asks the job to stop.
template <class StopWhen>
StoppedRun deploy(const DevServer& server, const std::string& skin, const TempDir& source, std::stop_source stop,
                  StopWhen stop_when) {
    auto [sender, receiver] = make_channel<DeployEvent>();
    std::jthread worker(run_stoppable_deploy_job, std::move(sender), settings_for(server, skin, source.path().string()),
                        DeployKind::Full, stop.get_token());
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

class DeployStop : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < FILES; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "f%04d.txt", i);
            source.write(name, std::string(FILE_BYTES, 'a' + i % 26));
        }
    }
    TempDir source;
};

TEST_F(DeployStop, MidUploadTheStoresInFlightAreAnsweredAndTheCacheIsLeftAlone) {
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
    // Every store sent was answered and counted, none failed.
    EXPECT_EQ(counts.uploaded, run.started.size());
    EXPECT_EQ(counts.total, static_cast<std::uint64_t>(FILES));
    EXPECT_EQ(counts.bytes, counts.uploaded * FILE_BYTES);
    EXPECT_EQ(counts.errors, 0u);
    for (const DeployEvent& event : run.events) {
        EXPECT_FALSE(std::holds_alternative<DeployEvent::ClearingCache>(event.value));
        EXPECT_FALSE(std::holds_alternative<DeployEvent::FileFailed>(event.value)) << describe(event);
    }
    // The server has exactly the files started, and no later one.
    EXPECT_EQ(server_files(server, "stopped"), std::set<std::string>(run.started.begin(), run.started.end()));
    EXPECT_EQ(server.log_text().find(cache_clear_of("stopped")), std::string::npos);
    EXPECT_EQ(*deploy_event_line(run.events.back(), "stopped"),
              "Stopped. " + std::to_string(counts.uploaded) + "/600 files uploaded (" +
                  std::to_string(counts.bytes) + " bytes), 0 errors");

    // The same deploy not stopped clears the cache, as the log shows.
    const StoppedRun whole = deploy(server, "whole", source, std::stop_source(), [](const DeployEvent&) { return false; });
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
    EXPECT_EQ(describe(run.events), (std::vector<std::string>{"Connecting", "LoggedIn", "Stopped after Done 0/0 0 bytes 0 errors"}));

    // Asked on the event that the skins are being listed.
    const StoppedRun listing = deploy(server, "listing", source, std::stop_source(), [](const DeployEvent& event) {
        return std::holds_alternative<DeployEvent::ListingSkins>(event.value);
    });
    ASSERT_FALSE(listing.events.empty());
    EXPECT_EQ(describe(listing.events.back()), "Stopped after Done 0/600 0 bytes 0 errors");
    EXPECT_TRUE(listing.started.empty());
    EXPECT_EQ(server.log_text().find(cache_clear_of("listing")), std::string::npos);
}

}  // namespace
}  // namespace pelter::test
