// A full deploy whose server goes away in the middle of the upload.
#include "support/devserver.hpp"
#include "job_test_support.hpp"
#include "engine/deploy_job.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace pelter {
namespace {

// Starts a full deploy of 300 files on a worker, stops the server once the twentieth Uploading
// event has been read, and collects what the job still reports. The events must show each file
// started, an unbroken run of failures after the first one, and a failed job at the end.
TEST(DeployInterrupted, RemainingFilesFailThenTheJobFails) {
    constexpr int file_count = 300;
    constexpr int stop_at_upload = 20;  // the files before it have been stored
    const test::TempDir source;
    for (int i = 0; i < file_count; ++i) {
        source.write("f" + std::to_string(i) + ".txt", std::string(64 * 1024, 'a' + i % 26));
    }
    test::DevServer server = test::DevServer::start();
    JobRequest settings{
        .skin_name = "interrupted",
        .source_dir = source.path().string(),
        .server = server.host(),
        .user = server.user(),
        .password = server.password(),
        .port = server.port(),
    };

    auto [sender, receiver] = make_channel<DeployEvent>();
    // The closure owns the sender, so the second receive loop below ends when the worker is done.
    std::thread worker([settings = std::move(settings), sender = std::move(sender)] {
        run_deploy({settings, DeployKind::Full}, sender);
    });
    std::vector<DeployEvent> events;
    int seen_uploads = 0;
    while (auto event = receiver.receive()) {
        seen_uploads += std::holds_alternative<DeployEvent::Uploading>(event->value);
        events.push_back(std::move(*event));
        if (seen_uploads == stop_at_upload) break;
    }
    // The worker keeps sending while this thread stops the server, so where the break falls varies
    // and the checks below use lower bounds.
    server.stop();
    while (auto event = receiver.receive()) events.push_back(std::move(*event));
    worker.join();

    const std::vector<std::string> lines = test::describe(events);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("Failed ")) << lines.back();
    int uploads = 0;
    int failures = 0;
    int stored_before_the_break = 0;
    bool failing = false;  // once the connection is gone, every later file fails
    // Leaves out the last line, the job's own failure checked above.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_FALSE(lines[i].starts_with("Done")) << lines[i];
        if (!std::holds_alternative<DeployEvent::Uploading>(events[i].value)) continue;
        ++uploads;
        // The event right after Uploading decides whether the file counts as failed.
        const bool failed = i + 1 < lines.size() &&
                            std::holds_alternative<DeployEvent::FileFailed>(events[i + 1].value);
        if (failing) {
            EXPECT_TRUE(failed) << "a file after the break did not fail: " << lines[i];
        }
        failing = failing || failed;
        failures += failed;
        stored_before_the_break += !failing;
    }
    EXPECT_EQ(uploads, file_count);
    EXPECT_GT(failures, 0);
    // 20 - 1 = 19: the twentieth file had only been announced when the loop broke off.
    EXPECT_GE(stored_before_the_break, stop_at_upload - 1);
    // The job still goes on to the cache clear after the files have failed.
    EXPECT_EQ(lines.end()[-2], "ClearingCache");
}

}  // namespace
}  // namespace pelter
