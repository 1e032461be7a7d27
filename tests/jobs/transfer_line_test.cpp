// The deploy's progress in bytes in the window state: what the starts and
// the writing of a big file set, the bar's part done, and the line under the
// bar with its rate, renewed at most every TRANSFER_LINE_INTERVAL.
#include "apps/pelter-gui/state/app_state.hpp"
#include "text/event_text.hpp"

#include "support/error_values.hpp"

#include <cerrno>
#include <gtest/gtest.h>

namespace pelter {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t MIB = 1 << 20;
using E = DeployEvent;

TEST(TransferText, SizesRateAndTimeLeft) {
    const struct {
        std::uint64_t done, total;
        std::optional<double> rate;
        const char* text;
    } cases[] = {
        {13002342, 48 * MIB, std::nullopt, "12.4 MiB of 48.0 MiB"},
        {13002342, 48 * MIB, 3.1 * MIB, "12.4 MiB of 48.0 MiB \u00b7 3.1 MiB/s \u00b7 12 s left"},
        {0, 2000 * MIB, 10.0 * MIB, "0 B of 2.0 GiB \u00b7 10.0 MiB/s \u00b7 3 min 20 s left"},
        {5 * MIB, 48 * MIB, 0.0, "5.0 MiB of 48.0 MiB \u00b7 0 B/s"},  // stalled: no end in sight
        {512, 512, 100.0, "512 B of 512 B \u00b7 100 B/s \u00b7 0 s left"},
    };
    for (const auto& c : cases) EXPECT_EQ(transfer_text(c.done, c.total, c.rate), c.text);
}

TEST(TransferLine, OnlyStoredFilesAreTheBytesDoneAndTheBarFollowsThem) {
    PelterApp app;
    app.deploy_busy = true;
    apply_deploy_event(app, DeployEvent{E::Uploading{"a.css", 1, 3, 40 * MIB, 10 * MIB}});
    apply_deploy_event(app, DeployEvent{E::Uploading{"big.bin", 2, 3, 40 * MIB, 20 * MIB}});
    EXPECT_EQ(deploy_bytes_done(app), 0u) << "sent is not done: nothing is stored yet";
    apply_deploy_event(app, DeployEvent{E::Stored{"a.css", 10 * MIB}});
    EXPECT_EQ(deploy_bytes_done(app), 10 * MIB);
    EXPECT_DOUBLE_EQ(deploy_fraction(app), 0.25);
    // A big file's bytes written are not stored: they follow it, not the bar.
    apply_deploy_event(app, DeployEvent{E::Sending{"big.bin", 10 * MIB, 20 * MIB}});
    EXPECT_EQ(deploy_bytes_done(app), 10 * MIB);
    EXPECT_DOUBLE_EQ(deploy_fraction(app), 0.25);
    ASSERT_TRUE(app.big_file);
    EXPECT_EQ(app.big_file->sent, 10 * MIB);
    EXPECT_EQ(app.progress_index, 2u);
    EXPECT_EQ(app.progress_stored, 1u);
    apply_deploy_event(app, DeployEvent{E::Uploading{"c.txt", 3, 3, 40 * MIB, 10 * MIB}});
    apply_deploy_event(app, DeployEvent{E::Sending{"big.bin", 15 * MIB, 20 * MIB}});
    EXPECT_EQ(deploy_bytes_done(app), 10 * MIB);
    apply_deploy_event(app, DeployEvent{E::Stored{"big.bin", 20 * MIB}});
    EXPECT_FALSE(app.big_file);
    EXPECT_EQ(deploy_bytes_done(app), 30 * MIB);
    // A file that fails is not done, and its writing no longer counts.
    apply_deploy_event(app, DeployEvent{E::Sending{"c.txt", 5 * MIB, 10 * MIB}});
    apply_deploy_event(app, DeployEvent{E::FileFailed{"c.txt", server_error("refused")}});
    EXPECT_EQ(deploy_bytes_done(app), 30 * MIB);
    EXPECT_EQ(app.log, std::vector<std::string>{"FAIL c.txt: server error: refused"});

    // Empty files only: the bar follows the count of files stored, not sent.
    PelterApp empty;
    apply_deploy_event(empty, DeployEvent{E::Uploading{"a", 1, 4, 0, 0}});
    apply_deploy_event(empty, DeployEvent{E::Uploading{"b", 2, 4, 0, 0}});
    EXPECT_DOUBLE_EQ(deploy_fraction(empty), 0.0);
    apply_deploy_event(empty, DeployEvent{E::Stored{"a", 0}});
    EXPECT_DOUBLE_EQ(deploy_fraction(empty), 0.25);
}

TEST(TransferLine, RenewedAtMostEveryIntervalWithTheRateOnceKnown) {
    PelterApp app;
    app.deploy_busy = true;
    const RateClock::time_point t0{};
    apply_deploy_event(app, DeployEvent{E::Uploading{"a", 1, 12, 48 * MIB, 4 * MIB}});
    update_transfer_line(app, t0);
    EXPECT_EQ(app.transfer_line, "0 B of 48.0 MiB");

    apply_deploy_event(app, DeployEvent{E::Stored{"a", 4 * MIB}});
    update_transfer_line(app, t0 + 100ms);
    EXPECT_EQ(app.transfer_line, "0 B of 48.0 MiB");  // not yet: the line stays a moment
    update_transfer_line(app, t0 + TRANSFER_LINE_INTERVAL);
    EXPECT_EQ(app.transfer_line, "4.0 MiB of 48.0 MiB");  // the rate not known yet

    apply_deploy_event(app, DeployEvent{E::Stored{"b", 4 * MIB}});
    update_transfer_line(app, t0 + 2s);
    EXPECT_EQ(app.transfer_line, "8.0 MiB of 48.0 MiB \u00b7 4.0 MiB/s \u00b7 10 s left");
}

}  // namespace
}  // namespace pelter
