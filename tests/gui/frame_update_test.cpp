// The frame update's drain order and frame requests, the loop's schedule,
// and the start values of the form.
#include "text/event_text.hpp"
#include "apps/pelter-gui/ui/frame_schedule.hpp"
#include "apps/pelter-gui/ui/panels.hpp"
#include "headless_ui.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace pelter::test {
namespace {

using namespace std::chrono_literals;

TEST(FrameUpdate, AppliesWaitingEventsOfBothChannelsInOneFrameDeployFirst) {
    HeadlessUi ui;
    PelterApp app;
    auto [deploy_tx, deploy_rx] = make_channel<DeployEvent>();
    auto [browse_tx, browse_rx] = make_channel<JobEvent>();
    app.deploy_rx.emplace(std::move(deploy_rx));
    app.browse_rx.emplace(std::move(browse_rx));
    app.deploy_busy = true;
    app.browse_busy = true;
    app.skin_name = "blue";
    const JobEvent skins{JobEvent::Skins{{"blue", "green"}}};
    browse_tx.send(skins);
    deploy_tx.send(DeployEvent{DeployEvent::Connecting{}});
    deploy_tx.send(DeployEvent{DeployEvent::LoggedIn{}});

    const ui::FrameRequests requests = ui.frame(app);
    EXPECT_TRUE(requests.now);
    EXPECT_TRUE(requests.within_50ms) << "the deploy job still runs";
    const std::vector<std::string> expected = {
        *deploy_event_line(DeployEvent{DeployEvent::Connecting{}}, "blue"),
        *deploy_event_line(DeployEvent{DeployEvent::LoggedIn{}}, "blue"),
        job_event_line(skins),
    };
    EXPECT_EQ(app.log, expected);
    EXPECT_FALSE(app.browse_busy);
    EXPECT_TRUE(ui.has("green")) << "the frame draws what it applied";

    // Done: one more frame at once, no 50 ms polling for it.
    deploy_tx.send(DeployEvent{DeployEvent::Done{1, 1, 10, 0}});
    const ui::FrameRequests done = ui.frame(app);
    EXPECT_TRUE(done.now);
    EXPECT_FALSE(done.within_50ms);
    EXPECT_FALSE(app.deploy_busy);

    // Ended channels stay in place and are drained without effect: once the
    // layout has settled, a frame asks for none.
    ui.frames_as_asked(app);
    const ui::FrameRequests idle = ui.frame(app);
    EXPECT_FALSE(idle.now);
    EXPECT_FALSE(idle.within_50ms);
    EXPECT_TRUE(app.deploy_rx.has_value());
}

// ImGui sizes a table's fitted columns from what the frame before measured:
// the frames a change asks for at once go on until the table shows whole,
// then stop.
TEST(FrameUpdate, ANewDomainsTableIsWholeInTheFramesItsArrivalAsksFor) {
    HeadlessUi ui{ImVec2(600.0f, 1200.0f)};  // the defaults section in view below the form
    PelterApp app;
    ui.frames_as_asked(app);
    ui.click(app, ui::DEFAULTS_SECTION);
    ui.frames_as_asked(app);
    ASSERT_TRUE(ui.has("Load defaults"));

    auto [browse_tx, browse_rx] = make_channel<JobEvent>();
    app.browse_rx.emplace(std::move(browse_rx));
    app.browse_busy = true;
    app.browse_section = BrowseSection::Defaults;
    const std::vector<DomainSkin> domains = {
        {"demo.example", std::nullopt}, {"shop.demo.example", "quorl-blue"}, {"a-much-longer-name.demo.example", "x"}};
    browse_tx.send(JobEvent{JobEvent::Defaults{DefaultSkins{"blue-main", {"quorl-blue", "x"}, domains}}});
    const int drawn = ui.frames_as_asked(app);
    EXPECT_GE(drawn, 2) << "the frame that applied the defaults asks for the next";
    EXPECT_LE(drawn, ui::MOST_SETTLING_FRAMES + 2) << "the frames stop once the layout has settled";
    for (const char* shown :
         {"demo.example", "(inherit)", "shop.demo.example", "quorl-blue", "a-much-longer-name.demo.example", "x"}) {
        ASSERT_TRUE(ui.has(shown)) << shown;
        EXPECT_FALSE(ui.widget(shown).clipped) << shown << " is cut by its cell";
    }
    // Settled: an idle frame asks for none.
    EXPECT_FALSE(ui.frame(app).now);
}

TEST(FrameUpdate, NoJobNoEventsAsksForNoFrame) {
    PelterApp app;
    const ui::FrameRequests requests = ui::drain_channels(app);
    EXPECT_FALSE(requests.now);
    EXPECT_FALSE(requests.within_50ms);
    app.browse_busy = true;
    EXPECT_TRUE(ui::drain_channels(app).within_50ms);
}

TEST(FrameSchedule, WaitsForInputOnlyWhenNothingIsRequested) {
    using Clock = ui::FrameSchedule::Clock;
    const Clock::time_point now = Clock::now();
    ui::FrameSchedule schedule;
    EXPECT_EQ(schedule.wait_ms(now), -1);
    schedule.request({.now = false, .within_50ms = true}, now);
    EXPECT_EQ(schedule.wait_ms(now), 50);
    EXPECT_FALSE(schedule.due(now + 49ms));
    EXPECT_TRUE(schedule.due(now + 50ms));
    schedule.request({.now = true, .within_50ms = true}, now + 10ms);
    EXPECT_EQ(schedule.wait_ms(now + 10ms), 0) << "the earlier request wins";
    schedule.frame_drawn();
    EXPECT_EQ(schedule.wait_ms(now), -1);
    schedule.request_at(now + 1500us);
    EXPECT_EQ(schedule.wait_ms(now), 2) << "rounded up, never early";
}

// QVS_USER / QVS_PASSWORD as the form's start values.
TEST(StartValues, EnvironmentDefaults) {
    struct Case {
        const char* user;  // nullptr: unset
        const char* password;
        std::string expected_user;
        std::string expected_password;
    };
    const Case cases[] = {
        {nullptr, nullptr, default_user(), ""},
        {"", "", "", ""},
        {"ops@example.org", "s3cret", "ops@example.org", "s3cret"},
        {"bad\xff", "bad\xc3", default_user(), ""},
    };
    for (const Case& c : cases) {
        if (c.user != nullptr) setenv("QVS_USER", c.user, 1);
        else unsetenv("QVS_USER");
        if (c.password != nullptr) setenv("QVS_PASSWORD", c.password, 1);
        else unsetenv("QVS_PASSWORD");
        const PelterApp app = make_initial_app();
        EXPECT_EQ(app.user, c.expected_user) << (c.user ? c.user : "(unset)");
        EXPECT_EQ(app.password, c.expected_password);
        EXPECT_EQ(app.server, "127.0.0.1");
        EXPECT_EQ(app.port, "11024");
        EXPECT_TRUE(app.log.empty());
    }
    EXPECT_EQ(default_user(), "postmaster@" PELTER_MAIL_DOMAIN);
}

}  // namespace
}  // namespace pelter::test
