// The deploy's progress in bytes against the development server: each start
// tells the bytes before it and in all, and a big file's store tells how far
// its writing has come while it is written.
#include "support/devserver.hpp"
#include "job_test_support.hpp"
#include "engine/deploy_job.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <set>

#include <algorithm>
#include <thread>

namespace pelter {
namespace {

std::vector<DeployEvent> deploy(const test::DevServer& server, const test::TempDir& source, std::string skin) {
    auto [sender, receiver] = make_channel<DeployEvent>();
    JobRequest settings{
        .skin_name = std::move(skin),
        .source_dir = source.path().string(),
        .server = server.host(),
        .user = server.user(),
        .password = server.password(),
        .port = server.port(),
    };
    std::thread worker([settings = std::move(settings), sender = std::move(sender)] {
        run_deploy({settings, DeployKind::Full}, sender);
    });
    auto events = test::receive_all(receiver);
    worker.join();
    return events;
}

std::vector<const DeployEvent::Uploading*> starts(const std::vector<DeployEvent>& events) {
    std::vector<const DeployEvent::Uploading*> found;
    for (const DeployEvent& event : events)
        if (const auto* uploading = std::get_if<DeployEvent::Uploading>(&event.value)) found.push_back(uploading);
    return found;
}

TEST(DeployProgress, EachStartTellsTheBytesInAllAndEachStoredFileItsBytes) {
    const test::DevServer server = test::DevServer::start();
    const test::TempDir source;
    source.write("a.txt", std::string(1000, 'a'));
    source.write("b/c.txt", std::string(3000, 'c'));
    source.write("d.txt", std::string(6000, 'd'));
    const std::vector<DeployEvent> events = deploy(server, source, "sizes");
    const auto uploads = starts(events);
    ASSERT_EQ(uploads.size(), 3u) << ::testing::PrintToString(test::describe(events));
    const auto size_of = [](const std::string& name) -> std::uint64_t {
        return name == "a.txt" ? 1000 : name == "b/c.txt" ? 3000 : 6000;
    };
    for (const auto* uploading : uploads) {
        SCOPED_TRACE(uploading->name);
        EXPECT_EQ(uploading->size, size_of(uploading->name));
        EXPECT_EQ(uploading->bytes_total, 10'000u);
    }
    // Each file is told stored once, with its bytes, after its start.
    std::set<std::string> started;
    std::set<std::string> stored;
    for (const DeployEvent& event : events) {
        if (const auto* s = std::get_if<DeployEvent::Uploading>(&event.value)) started.insert(s->name);
        if (const auto* s = std::get_if<DeployEvent::Stored>(&event.value)) {
            EXPECT_TRUE(started.contains(s->name)) << s->name << " stored before its start";
            EXPECT_TRUE(stored.insert(s->name).second) << s->name << " stored twice";
            EXPECT_EQ(s->bytes, size_of(s->name));
        }
    }
    EXPECT_EQ(stored, started);
    // Small stores are not followed as they are written.
    for (const DeployEvent& event : events) EXPECT_FALSE(std::holds_alternative<DeployEvent::Sending>(event.value));
    EXPECT_EQ(test::describe(events.back()), "Done 3/3 10000 bytes 0 errors");
}

TEST(DeployProgress, ABigFileTellsHowFarItsWritingHasComeWhileItIsWritten) {
    const test::DevServer server = test::DevServer::start();
    const test::TempDir source;
    constexpr std::uint64_t BIG = std::uint64_t{32} << 20;
    source.write("big.bin", std::string(BIG, 'b'));
    const std::vector<DeployEvent> events = deploy(server, source, "big");
    const std::vector<std::string> lines = test::describe(events);
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(lines.back(), "Done 1/1 " + std::to_string(BIG) + " bytes 0 errors");

    // Between the file's start and the clearing of the cache, which waits for
    // its answer: Sending events, each further than the last, none whole.
    const auto start = std::ranges::find(lines, "Uploading big.bin 1/1");
    const auto cleared = std::ranges::find(lines, "ClearingCache");
    ASSERT_NE(start, lines.end());
    ASSERT_NE(cleared, lines.end());
    EXPECT_LT(std::ranges::find(lines, "Stored big.bin " + std::to_string(BIG)), cleared)
        << "stored before the cache is cleared";
    std::uint64_t last = 0;
    int sendings = 0;
    for (auto event = events.begin() + (start - lines.begin()) + 1; event != events.begin() + (cleared - lines.begin());
         ++event) {
        if (std::holds_alternative<DeployEvent::Stored>(event->value)) continue;  // checked below
        const auto* sending = std::get_if<DeployEvent::Sending>(&event->value);
        ASSERT_NE(sending, nullptr) << test::describe(*event);
        EXPECT_EQ(sending->name, "big.bin");
        EXPECT_EQ(sending->size, BIG);
        EXPECT_GT(sending->sent, last);
        EXPECT_LT(sending->sent, BIG);
        last = sending->sent;
        ++sendings;
    }
    // The request, a third longer than the file, is written in pieces of 1 MiB:
    // at least one event every SENDING_EVENT_BYTES of it.
    EXPECT_GE(sendings, static_cast<int>(BIG * 4 / 3 / SENDING_EVENT_BYTES));
    for (auto event = events.begin() + (cleared - lines.begin()); event != events.end(); ++event)
        EXPECT_FALSE(std::holds_alternative<DeployEvent::Sending>(event->value));
}

}  // namespace
}  // namespace pelter
