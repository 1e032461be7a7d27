// The Watch toggle in headless frames of the window, against a real
// development server and real inotify: while on, the form and the deploy
// buttons are held, each batch is one log line and the status line shows
// the last batch; turning it off stops the job through the job owner.
#include "support/devserver.hpp"
#include "support/temp_dir.hpp"
#include "headless_ui.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace pelter::test {
namespace {

namespace fs = std::filesystem;

class WatchToggle : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_ / "source");
        // The watch keeps its record of what it stored here, not in the developer's home.
        ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
        write("index.html", "v1");
        app.server = server.host();
        app.port = std::to_string(server.port());
        app.user = server.user();
        app.password = server.password();
        app.skin_name = "live";
        app.source_dir = (dir_ / "source").string();
        ui.frame(app);
    }

    void write(const std::string& name, const std::string& content) const {
        std::ofstream(dir_ / "source" / name, std::ios::binary) << content;
    }
    std::string on_server(const std::string& name) const {
        std::ifstream file(server.data_dir() / "skins" / "live" / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }
    std::size_t lines_with(const std::string& part) const {
        return static_cast<std::size_t>(std::ranges::count_if(
            app.log, [&](const std::string& line) { return line.find(part) != std::string::npos; }));
    }

    const pelter::test::TempDir scratch_;
    const fs::path dir_ = scratch_.path();
    DevServer server = DevServer::start();
    HeadlessUi ui;
    PelterApp app;
};

TEST_F(WatchToggle, WhileOnTheFormIsHeldAndEachBatchIsOneLineAndTheStatus) {
    ASSERT_TRUE(ui.widget("Watch").enabled);
    EXPECT_FALSE(ui.widget("Watch").selected);
    ui.click(app, "Watch");
    ASSERT_TRUE(ui.frames_until(app, [](const PelterApp& a) {
        return std::ranges::any_of(a.log, [](const std::string& l) { return l.starts_with("Watching "); });
    })) << ::testing::PrintToString(app.log);
    ui.frame(app);
    EXPECT_TRUE(ui.widget("Watch").enabled);
    EXPECT_TRUE(ui.widget("Watch").selected);
    for (const char* held : {"Skin name:", "Source folder:", "Browse...", "Port:", "Password:", "Deploy all",
                             "Create empty skin", "Clear cache"})
        EXPECT_FALSE(ui.widget(held).enabled) << held;
    EXPECT_EQ(on_server("index.html"), "v1");

    write("index.html", "second");
    ASSERT_TRUE(ui.frames_until(app, [&](const PelterApp&) { return lines_with("1 file (6 bytes) in ") == 1; }))
        << ::testing::PrintToString(app.log);
    EXPECT_EQ(on_server("index.html"), "second");
    write("page.css", "p{}");
    ASSERT_TRUE(ui.frames_until(app, [&](const PelterApp&) { return lines_with("1 file (3 bytes) in ") == 1; }));
    const std::string last = app.log.back();
    EXPECT_TRUE(last.ends_with(" ms: page.css")) << last;
    EXPECT_EQ(app.status, last);
    EXPECT_EQ(app.outcome, DeployOutcome::Success);
    EXPECT_EQ(lines_with(" ms: index.html"), 1u);  // one line for the batch, none for its steps

    ui.click(app, "Watch");
    ASSERT_TRUE(ui.frames_until(app, [](const PelterApp& a) { return !a.watching; }));
    ui.frame(app);
    EXPECT_EQ(app.log.back(), "Watch stopped");
    EXPECT_EQ(app.status, last);  // the last batch stays
    // Its thread ends right after its last event.
    EXPECT_TRUE(ui.frames_until(app, [](PelterApp& a) {
        a.jobs.forget_ended();
        return a.jobs.kept() == 0;
    }));
    for (const char* free : {"Skin name:", "Deploy all", "Watch"}) EXPECT_TRUE(ui.widget(free).enabled) << free;
    EXPECT_FALSE(ui.widget("Watch").selected);
}

TEST_F(WatchToggle, AFormProblemStartsNoWatch) {
    app.source_dir = (dir_ / "missing").string();
    ui.click(app, "Watch");
    ui.frame(app);
    EXPECT_FALSE(app.watching);
    EXPECT_EQ(app.log, std::vector<std::string>{"error: not a directory: " + app.source_dir});
    EXPECT_TRUE(ui.widget("Deploy all").enabled);
}

}  // namespace
}  // namespace pelter::test
