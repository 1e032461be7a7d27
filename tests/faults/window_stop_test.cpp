// Headless frames of the real window running a real deploy against a server
// that answers slowly: the Stop beside the progress, and the question asked
// when the window is to be closed while the deploy runs.
#include "apps/pelter-gui/ui/close_question.hpp"
#include "fault_support.hpp"
#include "gui/headless_ui.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace pelter::test {
namespace {

class WindowStop : public ::testing::Test {
protected:
    void SetUp() override {
        // A deploy keeps its record in the test's own state folder.
        ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);
        for (int i = 0; i < 400; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "f%04d.txt", i);
            source.write(name, std::string(100, 'x'));
        }
        app.server = server.host();
        app.port = std::to_string(server.port());
        app.user = server.user();
        app.password = server.password();
        app.skin_name = "window-stop";
        app.source_dir = source.path().string();
        ui.frame(app);
    }

    // Starts the deploy and draws frames until its progress shows.
    void deploy_until_uploading() {
        ui.click(app, "Deploy all");
        ASSERT_TRUE(ui.frames_until(app, [](const PelterApp& a) { return a.progress_index > 0; }));
        ASSERT_TRUE(app.deploy_busy);
    }

    void frames_until_ended() {
        ASSERT_TRUE(ui.frames_until(app, [](const PelterApp& a) { return !a.deploy_busy; }));
        ui.frame(app);
    }

    void expect_stopped() {
        EXPECT_EQ(app.status, "stopped");
        ASSERT_FALSE(app.log.empty());
        const std::string& line = app.log.back();
        unsigned stored = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "Stopped. %u/400 files stored (", &stored), 1) << line;
        EXPECT_LT(stored, 400u) << line;  // it stopped in the middle
        EXPECT_TRUE(line.ends_with(" not sent, 0 errors; cache not cleared")) << line;
        EXPECT_FALSE(ui.has("Stop"));
    }

    void TearDown() override { ::unsetenv("XDG_STATE_HOME"); }

    DevServer server = start_faulty_server({"slow-replies:5"});
    TempDir state;
    TempDir source;
    HeadlessUi ui;
    PelterApp app;
};

TEST_F(WindowStop, TheStopShowsOnlyWhileADeployRunsAndEndsItStopped) {
    EXPECT_FALSE(ui.has("Stop"));
    deploy_until_uploading();
    ui.frame(app);
    ASSERT_TRUE(ui.has("Stop"));
    EXPECT_TRUE(ui.widget("Stop").enabled);
    ui.click(app, "Stop");
    EXPECT_TRUE(app.deploy_stop_asked);
    frames_until_ended();
    expect_stopped();
}

TEST_F(WindowStop, ClosingAsksWhileADeployRunsAndNotWhenIdle) {
    // Idle: the window may close at once, and nothing is asked.
    EXPECT_TRUE(ui::close_requested(app, ui.ui()));
    ui.frame(app);
    EXPECT_FALSE(ui.has(ui::CLOSE_QUESTION_TEXT));

    deploy_until_uploading();
    EXPECT_FALSE(ui::close_requested(app, ui.ui()));
    ui.frame(app);
    ASSERT_TRUE(ui.has(ui::CLOSE_QUESTION_TEXT));
    ui.click(app, "Keep running");
    ui.frame(app);
    EXPECT_FALSE(ui.has(ui::CLOSE_QUESTION_TEXT));
    EXPECT_FALSE(ui.ui().close_confirmed);
    EXPECT_FALSE(app.deploy_stop_asked);
    EXPECT_TRUE(app.deploy_busy);

    EXPECT_FALSE(ui::close_requested(app, ui.ui()));
    ui.frame(app);
    ui.click(app, "Stop and close");
    EXPECT_TRUE(ui.ui().close_confirmed);
    EXPECT_TRUE(app.deploy_stop_asked);
    frames_until_ended();
    expect_stopped();
}

// A small deploy has sent every store before its first answer: a Stop then,
// while the answers are awaited, still ends it stopped, its cache untouched.
TEST(WindowStopSmall, AStopAfterTheLastStoreWasSentStillEndsItStopped) {
    DevServer server = start_faulty_server({"slow-replies:300"});
    TempDir state;
    ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);
    TempDir source;
    for (const char* name : {"a.css", "b.css", "c.css", "d.css", "e.css"}) source.write(name, "body {}");
    HeadlessUi ui;
    PelterApp app;
    app.server = server.host();
    app.port = std::to_string(server.port());
    app.user = server.user();
    app.password = server.password();
    app.skin_name = "small-stop";
    app.source_dir = source.path().string();
    ui.frame(app);
    ui.click(app, "Deploy all");
    ASSERT_TRUE(ui.frames_until(app, [](const PelterApp& a) { return a.progress_stored > 0 || !a.deploy_busy; }));
    ASSERT_TRUE(app.deploy_busy) << app.log.back();
    ui.frame(app);
    ui.click(app, "Stop");
    ASSERT_TRUE(ui.frames_until(app, [](const PelterApp& a) { return !a.deploy_busy; }));
    EXPECT_EQ(app.status, "stopped");
    ASSERT_FALSE(app.log.empty());
    EXPECT_TRUE(app.log.back().starts_with("Stopped. ")) << app.log.back();
    EXPECT_TRUE(app.log.back().ends_with(" 0 not sent, 0 errors; cache not cleared")) << app.log.back();
    for (const std::string& line : app.log) EXPECT_NE(line, "Clearing cache...");
    ::unsetenv("XDG_STATE_HOME");
}

}  // namespace
}  // namespace pelter::test
