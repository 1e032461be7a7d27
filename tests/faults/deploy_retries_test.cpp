// A deploy whose connection the server drops once, in the middle of the
// uploads, with reconnects allowed: the job connects and logs in again,
// sends the stores that were not confirmed, and each file is stored, told
// and handed to the hooks exactly once.
#include "fault_support.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stop_token>

namespace pelter::test {
namespace {

constexpr int FILES = 60;

TEST(DeployRetries, EachFileIsConfirmedOnceAcrossAReconnect) {
    const TempDir source;
    for (int i = 0; i < FILES; ++i) source.write("f" + std::to_string(i) + ".txt", std::string(300 + i, 'x'));
    // Mid-upload for a big store, once it is in for a small one: both break the connection.
    source.write("big.bin", std::string(200 * 1024, 'b'));
    for (const char* fault : {"close-mid-upload-once:20", "close-mid-upload-once:45"}) {
        SCOPED_TRACE(fault);
        DevServer server = start_faulty_server({fault});
        JobRequest settings = settings_for(server, "again", source.path().string());
        settings.retries = 2;
        std::map<std::string, int> confirmed;
        DeployHooks hooks;
        hooks.confirmed = [&confirmed](const UploadItem& item, std::uint64_t, const std::string&) {
            ++confirmed[item.name];
        };
        const auto events = run_job<DeployEvent>([&](Sender<DeployEvent> sender) {
            run_deploy({settings, DeployKind::Full, hooks}, sender);
        });
        std::map<std::string, int> stored;
        int reconnecting = 0;
        int reconnected = 0;
        std::optional<DeployEvent::Done> done;
        for (const DeployEvent& event : events) {
            if (auto* e = std::get_if<DeployEvent::Stored>(&event.value)) ++stored[e->name];
            if (auto* e = std::get_if<DeployEvent::Reconnecting>(&event.value)) {
                ++reconnecting;
                EXPECT_EQ(e->attempt, 1u);
                EXPECT_EQ(e->of, 2u);
                EXPECT_EQ(e->delay, std::chrono::milliseconds(500));
                EXPECT_TRUE(is_transport_error(e->error)) << ::testing::PrintToString(e->error);
            }
            if (std::holds_alternative<DeployEvent::Reconnected>(event.value)) ++reconnected;
            if (auto* e = std::get_if<DeployEvent::FileFailed>(&event.value))
                ADD_FAILURE() << e->name << ": " << e->error;
            if (auto* e = std::get_if<DeployEvent::Done>(&event.value)) done = *e;
        }
        EXPECT_EQ(reconnecting, 1);
        EXPECT_EQ(reconnected, 1);
        ASSERT_TRUE(done.has_value()) << describe(events.back());
        EXPECT_EQ(done->uploaded, FILES + 1u);
        EXPECT_EQ(done->total, FILES + 1u);
        EXPECT_EQ(done->errors, 0u);
        std::uint64_t bytes = 200 * 1024;
        for (int i = 0; i < FILES; ++i) bytes += 300 + i;
        EXPECT_EQ(done->bytes, bytes);
        EXPECT_EQ(stored.size(), FILES + 1u);
        EXPECT_EQ(confirmed, stored);
        for (const auto& [name, count] : stored) EXPECT_EQ(count, 1) << name;
    }
}

}  // namespace
}  // namespace pelter::test
