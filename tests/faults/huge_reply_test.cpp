// Replies over 100 MB: a valid file-read result is decoded whole and shown
// cut to the file view's limit; a frame that never ends fails the job once
// the server closes, without a crash.
#include "apps/pelter-gui/state/app_state.hpp"
#include "fault_support.hpp"
#include "apps/qvs-devserver/faults.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace pelter::test {
namespace {

constexpr std::uint64_t HUGE_MB = 101;
constexpr std::size_t FILE_VIEW_CHARACTERS = 200'000;

long peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

TEST(HugeReply, AFileReadOfOver100MbIsDecodedWholeAndShownCut) {
    DevServer server = start_faulty_server({"huge-reply:" + std::to_string(HUGE_MB)});
    JobRequest settings = settings_for(server, "quorl-blue");
    settings.timeouts = Timeouts{};  // a sanitizer build may take a while per read of so much
    auto events = run_job<JobEvent>(
        [&](Sender<JobEvent> sender) { run_read_file_job(std::move(sender), "index.html", settings); });
    ASSERT_EQ(events.size(), 1u);
    auto* content = std::get_if<JobEvent::FileContent>(&events.front().value);
    ASSERT_NE(content, nullptr) << error_text(std::get<JobEvent::Failed>(events.front().value).error);

    // 64 Base64 characters carry the 48 bytes of one repetition.
    const std::string_view pattern = devserver::huge_reply_pattern();
    const std::uint64_t expected_size = (HUGE_MB << 20) / 64 * 48;
    ASSERT_EQ(content->bytes.size(), expected_size);
    const std::string_view text(reinterpret_cast<const char*>(content->bytes.data()), content->bytes.size());
    std::size_t wrong = 0;  // repetitions that differ
    for (std::size_t at = 0; at < text.size(); at += pattern.size())
        wrong += text.substr(at, pattern.size()) != pattern;
    EXPECT_EQ(wrong, 0u);

    PelterApp app;
    {
        auto [sender, receiver] = make_channel<JobEvent>();
        ASSERT_TRUE(sender.send(std::move(events.front())));
        app.browse_rx.emplace(std::move(receiver));
    }
    app.browse_busy = true;
    EXPECT_EQ(drain_browse_channel(app), 1u);
    EXPECT_FALSE(app.browse_busy);
    ASSERT_TRUE(app.viewed_file.has_value());
    EXPECT_EQ(app.viewed_file->text.size(), FILE_VIEW_CHARACTERS);  // ASCII: one byte a character
    EXPECT_TRUE(std::string_view(app.viewed_file->text).starts_with(pattern));
    EXPECT_EQ(app.log.back(), "Read 'index.html' (" + std::to_string(expected_size) + " bytes)");
    RecordProperty("peak_rss_mib", std::to_string(peak_rss_mib()));
}

TEST(HugeReply, AFrameOfOver100MbWithoutItsEndFailsWhenTheServerCloses) {
    DevServer server = start_faulty_server({"huge-frame:" + std::to_string(HUGE_MB)});
    JobRequest settings = settings_for(server, "quorl-blue");
    settings.timeouts = Timeouts{};
    const auto events = run_job<JobEvent>(
        [&](Sender<JobEvent> sender) { run_list_skins_job(std::move(sender), settings); });
    ASSERT_EQ(events.size(), 1u);
    const auto* failed = std::get_if<JobEvent::Failed>(&events.front().value);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->error, CLOSED);
    EXPECT_NE(server.log_text().find("fault: frame of " + std::to_string(HUGE_MB << 20) + " bytes"), std::string::npos)
        << server.log_text();
    RecordProperty("peak_rss_mib", std::to_string(peak_rss_mib()));
}

}  // namespace
}  // namespace pelter::test
