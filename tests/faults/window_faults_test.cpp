// Real frames of the window, headless, while its jobs meet a faulting server:
// frames keep coming and none waits for the job, the error reaches the log
// and the status line, and the buttons come back.
#include "fault_support.hpp"
#include "apps/qvs-devserver/faults.hpp"
#include "gui/headless_ui.hpp"
#include "apps/pelter-gui/ui/panels.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace pelter::test {
namespace {

using Clock = std::chrono::steady_clock;
// No frame may take this long: far above any frame's cost, far below a
// network time-out, so it shows that no frame waited on a job.
constexpr auto FRAME_BOUND = 1s;

// Frames drawn while a job ran, and the slowest of them.
struct FrameRun {
    int frames = 0;
    Clock::duration slowest{};
    bool ended = false;
};

FrameRun frames_while(HeadlessUi& ui, PelterApp& app, const std::function<bool(const PelterApp&)>& running,
                      Clock::duration limit) {
    FrameRun run;
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        const auto start = Clock::now();
        const ui::FrameRequests requests = ui.frame(app);
        run.slowest = std::max(run.slowest, Clock::now() - start);
        ++run.frames;
        if (!running(app)) {
            run.ended = true;
            return run;
        }
        EXPECT_TRUE(requests.within_50ms) << "a running job is polled";
        std::this_thread::sleep_for(5ms);
    }
    return run;
}

// Log texts in failure messages: some are a MiB long.
std::string shortened(const std::vector<std::string>& log) {
    std::string text;
    for (const std::string& line : log) text += "\n  " + line.substr(0, 200);
    return text;
}

bool deploying(const PelterApp& app) { return app.deploy_busy; }
bool browsing(const PelterApp& app) { return app.browse_busy; }

bool logged(const PelterApp& app, const std::string& line) { return std::ranges::find(app.log, line) != app.log.end(); }

struct WindowCase {
    std::vector<std::string> faults;
    const char* button;
    bool deploy;                       // a deploy button, or a browse or defaults one
    std::string error;                 // the job's error, logged as "ERROR: "; empty: it completes
    std::string status{};              // the status line afterwards, when a deploy
    std::vector<std::string> lines{};  // further log lines that must be there
};

class WindowFaults : public ::testing::Test {
protected:
    void SetUp() override {
        // A deploy keeps its record in the test's own state folder.
        ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);
        source.write("index.html", std::string(100 * 1024, 'i'));
        source.write("css/site.css", std::string(80 * 1024, 'c'));
    }

    // The form filled for `server`, the defaults section open.
    void fill_form(const DevServer& server) {
        app.server = server.host();
        app.port = std::to_string(server.port());
        app.user = server.user();
        app.password = server.password();
        app.skin_name = "faulty";
        app.source_dir = source.path().string();
        ui.frame(app);
        ui.click(app, ui::DEFAULTS_SECTION);
        ui.frame(app);
    }

    void TearDown() override { ::unsetenv("XDG_STATE_HOME"); }

    TempDir state;
    TempDir source;
    HeadlessUi ui;
    PelterApp app;
};

TEST_F(WindowFaults, FramesGoOnAndTheErrorShows) {
    // An error of a MiB, drawn whole in the log pane, in the log and in a FAIL line.
    const std::string long_error = "server error: " + devserver::long_error_text();
    const WindowCase cases[] = {
        {{"long-error:3"}, "List skins", false, long_error},
        {{"long-error:5"}, "Deploy all", true, "", "completed with 1 errors"},
        {{"refuse-file:css/site.css"},
         "Deploy all",
         true,
         "",
         "completed with 1 errors",
         {"FAIL css/site.css: server error: file refused"}},
        {{"close-at-command:create-skin"}, "Create empty skin", true, "connection closed", "failed: connection closed"},
        {{"garbage:2"}, "Clear cache", true, error_text(NOT_UTF8), "failed: " + error_text(NOT_UTF8)},
        {{"close-at-login"}, "List skins", false, "connection closed"},
        {{"garbage:3"}, "List skins", false, error_text(NOT_UTF8)},
        {{"partial-frame:3"}, "List files", false, "connection closed"},
        {{"close-at-command:list-domains"}, "Load defaults", false, "connection closed"},
    };
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(std::string(c.button) + " with " + c.faults.front());
        DevServer server = start_faulty_server(c.faults);
        app = PelterApp{};
        app.set_skin = "quorl-blue";
        fill_form(server);
        ui.click(app, c.button);
        const FrameRun run = frames_while(ui, app, c.deploy ? deploying : browsing, 60s);
        ASSERT_TRUE(run.ended) << shortened(app.log);
        EXPECT_LT(run.slowest, FRAME_BOUND);
        EXPECT_GE(run.frames, 1);
        ui.frame(app);
        if (!c.error.empty()) {
            EXPECT_TRUE(app.log.back() == "ERROR: " + c.error) << shortened(app.log);
        } else {
            EXPECT_FALSE(app.log.back().starts_with("ERROR: ")) << shortened(app.log);
        }
        if (c.deploy) {
            ASSERT_TRUE(app.status.has_value());
            EXPECT_EQ(*app.status, c.status);
            EXPECT_TRUE(ui.has(c.status)) << "the status line is drawn";
        }
        for (const std::string& line : c.lines) EXPECT_TRUE(logged(app, line)) << line;
        if (c.faults.front() == "long-error:5") {  // the first store failed with the long error
            const auto failed_long = [&](const std::string& l) { return l.ends_with(": " + long_error); };
            EXPECT_EQ(std::ranges::count_if(app.log, failed_long), 1);
        }
        EXPECT_TRUE(ui.widget(c.button).enabled) << "the button is back";
        EXPECT_TRUE(ui.widget("List skins").enabled);
    }
}

// A file of one long line, as minified style sheets and scripts are: the
// file view draws the part in view, frame after frame.
TEST_F(WindowFaults, AFileOfOneLongLineIsShown) {
    std::string minified;
    while (minified.size() < 200'000) minified += ".a{color:#123}";
    minified.resize(200'000);  // all of it fits the file view
    const TempDir skin;
    skin.write("min.css", minified);
    DevServerOptions options;
    options.import_skins = {{"minified", skin.path()}};
    DevServer server = DevServer::start(options);
    fill_form(server);
    app.skin_name = "minified";
    ui.click(app, "List files");
    ASSERT_TRUE(frames_while(ui, app, browsing, 30s).ended);
    ui.frame(app);
    ui.click(app, "min.css");
    const FrameRun run = frames_while(ui, app, browsing, 30s);
    ASSERT_TRUE(run.ended) << shortened(app.log);
    ASSERT_TRUE(app.viewed_file.has_value()) << shortened(app.log);
    EXPECT_TRUE(app.viewed_file->text == minified);
    Clock::duration slowest = run.slowest;
    for (int i = 0; i < 10; ++i) {
        const auto start = Clock::now();
        ui.frame(app);
        slowest = std::max(slowest, Clock::now() - start);
    }
    EXPECT_LT(slowest, FRAME_BOUND);
    EXPECT_TRUE(ui.has("Content of 'min.css':"));
}

// A server that stops answering: the window keeps drawing and polling for as
// long as the job waits; when the server goes, the job's error shows.
TEST_F(WindowFaults, AStalledJobLeavesTheWindowDrawingThenItsErrorShows) {
    const struct {
        std::vector<std::string> faults;
        const char* button;
        bool deploy;
    } cases[] = {
        {{"stall-after:0"}, "List skins", false},
        {{"stall-after:5"}, "Deploy all", true},  // the second of two stores waits for its reply
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        DevServer server = start_faulty_server(c.faults);
        app = PelterApp{};
        fill_form(server);
        ui.click(app, c.button);
        const auto running = c.deploy ? deploying : browsing;
        const FrameRun stalled = frames_while(ui, app, running, 1500ms);
        EXPECT_FALSE(stalled.ended) << shortened(app.log);
        EXPECT_GE(stalled.frames, 20);
        EXPECT_LT(stalled.slowest, FRAME_BOUND);
        if (c.deploy) {
            EXPECT_TRUE(ui.has("(progress)"));
            EXPECT_EQ(app.progress_index, 2u);
        } else {
            EXPECT_TRUE(ui.has("(spinner)"));
            // The deploy buttons stay usable beside a stalled browse job.
            EXPECT_TRUE(ui.widget("Create empty skin").enabled);
        }

        server.stop();
        const FrameRun ending = frames_while(ui, app, running, 30s);
        ASSERT_TRUE(ending.ended) << shortened(app.log);
        EXPECT_LT(ending.slowest, FRAME_BOUND);
        ASSERT_FALSE(app.log.empty());
        ASSERT_TRUE(app.log.back().starts_with("ERROR: ")) << shortened(app.log);
        EXPECT_TRUE(is_transport_error_text(app.log.back().substr(7))) << app.log.back();
        if (c.deploy) {
            ASSERT_TRUE(app.status.has_value());
            EXPECT_EQ(*app.status, "failed: " + app.log.back().substr(7));
            // The first file was stored; the second, which waited, failed.
            EXPECT_EQ(std::ranges::count_if(app.log, [](const std::string& l) { return l.starts_with("FAIL "); }), 1)
                << shortened(app.log);
        }
    }
}

}  // namespace
}  // namespace pelter::test
