// The Watch toggle of the real window under Xvfb against a real development
// server: the form filled in by typing, a click turns the watch on, a save
// in the folder reaches the server, and a second click ends the job (its
// connection closes). Folders past the limit of watches are warned of under
// the toggle and in the log, and the folder going ends the watch.
#include "apps/pelter-gui/ui/outcome_colours.hpp"
#include "apps/pelter-gui/ui/panels.hpp"
#include "real_window.hpp"
#include "obfuscate.hpp"
#include "stored_words.hpp"
#include "text/watch_text.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace pelter::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WindowWatch : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "source");
        write("index.html", "first");
        ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    }

    void write(const std::string& name, const std::string& content) const {
        std::ofstream(dir / "source" / name, std::ios::binary) << content;
    }
    std::string on_server(const std::string& name) const {
        std::ifstream file(server.data_dir() / "skins" / "live" / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }
    // Waits for `done`, checking every 50 ms, for at most `limit`.
    template <class Done>
    static bool wait_until(Done done, std::chrono::milliseconds limit = 10s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    // Types the form and clicks Watch until the first deploy reached the server.
    bool start_watching(RealWindow& gui) {
        const auto first_deploy_seen = [&] { return on_server("index.html") == "first"; };
        // A busy machine gets a second and a third try, with the keys held longer.
        bool watching = false;
        for (int attempt = 1; attempt <= 3 && !watching; ++attempt) {
            replace_field_text(x, gui.window(), gui.widget("Skin name:").centre(), "live", attempt);
            replace_field_text(x, gui.window(), gui.widget("Source folder:").centre(), (dir / "source").string(),
                               attempt);
            replace_field_text(x, gui.window(), gui.widget("Port:").centre(), std::to_string(server.port()), attempt);
            gui.click("Watch");
            watching = wait_until(first_deploy_seen, 5s);
        }
        return watching;
    }

    // Clicks the log's Copy, where it is drawn for `shown`, until the X
    // clipboard holds a line `wanted` (or the time is up); what it holds.
    std::string copied_log(const RealWindow& gui, PelterApp& shown, const std::string& wanted) const {
        HeadlessUi layout;
        for (int i = 0; i < 3; ++i) layout.frame(shown);
        const ImVec2 copy = layout.widget(ui::COPY_LOG).centre();
        std::string copied;
        for (int i = 0; i < 50 && copied.find(wanted) == std::string::npos; ++i) {
            click_at(x, gui.window(), copy);
            std::this_thread::sleep_for(100ms);
            copied = x.run("timeout 5 xclip -o -selection clipboard");
        }
        return copied;
    }

    const pelter::test::TempDir scratch_;
    const fs::path dir = scratch_.path();
    DevServer server = DevServer::start();
    Xvfb x;
};

TEST_F(WindowWatch, TheToggleWatchesTheFormsFolderUntilItIsClickedAgain) {
    RealWindow gui(x,
                   {"PATH=/usr/bin:/bin", "QVS_USER=" + server.user(), "QVS_PASSWORD=" + server.password(),
                    "XDG_STATE_HOME=" + (dir / "state").string()},
                   dir / "stderr.txt");
    ASSERT_FALSE(gui.window().empty()) << "no window titled quorl Pelter: " << gui.errors();
    ASSERT_TRUE(start_watching(gui)) << server.log_text() << gui.errors();
    gui.screenshot(artefact_dir() / "window-watch-on.png");  // for a look at the toggle's on look

    write("index.html", "saved");
    EXPECT_TRUE(wait_until([&] { return on_server("index.html") == "saved"; })) << server.log_text();

    gui.click("Watch");
    EXPECT_TRUE(wait_until([&] { return server.log_text().find("closed by the client") != std::string::npos; }))
        << server.log_text();
    EXPECT_EQ(gui.close(), std::optional<int>(0)) << gui.errors();
}

// Holds the keys down in order and lets them go in reverse, each step held a
// while, longer on each later `attempt` (from 1), for a busy machine.
void press_keys(const Xvfb& x, const std::vector<std::string>& keys, int attempt) {
    const auto pause = [attempt] { std::this_thread::sleep_for(attempt * 100ms); };
    for (const std::string& key : keys) {
        x.run("xdotool keydown " + key);
        pause();
    }
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
        x.run("xdotool keyup " + *key);
        pause();
    }
}

// The keys in one run of the window: F5 lists the skins, Ctrl+Enter in a
// text field deploys, letters typed into a field act as no key, Ctrl+Q closes.
TEST_F(WindowWatch, KeysListDeployAndClose) {
    RealWindow gui(x,
                   {"PATH=/usr/bin:/bin", "QVS_USER=" + server.user(), "QVS_PASSWORD=" + server.password(),
                    "XDG_STATE_HOME=" + (dir / "state").string()},
                   dir / "stderr.txt");
    ASSERT_FALSE(gui.window().empty()) << "no window titled quorl Pelter: " << gui.errors();
    const auto seen = [&](const std::string& command) {
        return wait_until([&] { return server.log_text().find(command) != std::string::npos; }, 5s);
    };
    bool listed = false;
    for (int attempt = 1; attempt <= 3 && !listed; ++attempt) {
        replace_field_text(x, gui.window(), gui.widget("Port:").centre(), std::to_string(server.port()), attempt);
        press_keys(x, {"F5"}, attempt);
        listed = seen(reveal(CMD_LIST_SKINS));
    }
    EXPECT_TRUE(listed) << server.log_text() << gui.errors();

    const fs::path deployed = server.data_dir() / "skins" / "quick-keys" / "index.html";
    bool deploying = false;
    for (int attempt = 1; attempt <= 3 && !deploying; ++attempt) {
        replace_field_text(x, gui.window(), gui.widget("Source folder:").centre(), (dir / "source").string(), attempt);
        replace_field_text(x, gui.window(), gui.widget("Skin name:").centre(), "quick-keys", attempt);
        press_keys(x, {"ctrl", "Return"}, attempt);  // the skin name field still has the keyboard
        deploying = wait_until([&] { return fs::exists(deployed); }, 5s);
    }
    ASSERT_TRUE(deploying) << server.log_text() << gui.errors();
    const std::string clear_cache = reveal(CMD_CLEAR_SKIN_CACHE);
    ASSERT_TRUE(seen(clear_cache.substr(0, clear_cache.find(' ')))) << "the deploy did not end: " << server.log_text();
    std::this_thread::sleep_for(300ms);  // the deploy's last answer reaches the window

    std::optional<int> status;
    for (int attempt = 1; attempt <= 3 && !status; ++attempt) {
        press_keys(x, {"ctrl", "q"}, attempt);
        status = gui.wait_closed(3s);
    }
    EXPECT_EQ(status, std::optional<int>(0)) << "Ctrl+Q did not close the window: " << gui.errors();
}

// A user namespace of its own has its own limit of inotify watches: it is
// lowered there for the window alone, the machine's stays as it is.
const std::vector<std::string> WITH_THREE_WATCHES{"/usr/bin/unshare",
                                                  "--user",
                                                  "--map-root-user",
                                                  "/bin/sh",
                                                  "-c",
                                                  "echo 3 > /proc/sys/user/max_inotify_watches && exec \"$@\"",
                                                  "sh"};

TEST_F(WindowWatch, FoldersPastTheLimitAreWarnedOfAndTheFolderGoingEndsTheWatch) {
    if (std::system("/usr/bin/unshare --user --map-root-user /bin/true") != 0)
        GTEST_SKIP() << "no user namespace of our own here";
    for (const char* folder : {"css", "img/icons", "js"}) fs::create_directories(dir / "source" / folder);
    RealWindow gui(x,
                   {"PATH=/usr/bin:/bin", "QVS_USER=" + server.user(), "QVS_PASSWORD=" + server.password(),
                    "XDG_STATE_HOME=" + (dir / "state").string()},
                   dir / "stderr.txt", WITH_THREE_WATCHES);
    ASSERT_FALSE(gui.window().empty()) << "no window titled quorl Pelter: " << gui.errors();
    ASSERT_TRUE(start_watching(gui)) << server.log_text() << gui.errors();

    // The root and two more of the five folders get the three watches.
    const std::string warning =
        "warning: 2 folders not watched, so saves in them are not uploaded: the limit of inotify watches "
        "(fs.inotify.max_user_watches, now 3) is reached; raise it with 'sudo sysctl "
        "fs.inotify.max_user_watches=524288', and keep it with the line 'fs.inotify.max_user_watches=524288' in "
        "/etc/sysctl.d/90-inotify.conf; then start the watch again";
    PelterApp shown;
    shown.watching = true;
    shown.watch_warning = warning;
    std::string copied = copied_log(gui, shown, "Watching 3 of 5 folders for changes");
    EXPECT_NE(copied.find(warning + "\n"), std::string::npos) << copied;
    EXPECT_NE(copied.find("Watching 3 of 5 folders for changes"), std::string::npos) << copied;
    gui.screenshot(artefact_dir() / "window-watch-not-watched.png");  // for a look at the warning

    // The folder removed: the watch ends (its connection closes) and says why.
    fs::remove_all(dir / "source");
    EXPECT_TRUE(wait_until([&] { return server.log_text().find("closed by the client") != std::string::npos; }))
        << server.log_text();
    const std::string gone = "the watched folder " + (dir / "source").string() + " was removed or renamed; watch ended";
    shown.watching = false;
    shown.status = "failed: " + gone;
    shown.outcome = DeployOutcome::Failed;
    copied = copied_log(gui, shown, "ERROR: " + gone);
    EXPECT_TRUE(copied.ends_with("ERROR: " + gone)) << copied;
    EXPECT_EQ(gui.close(), std::optional<int>(0)) << gui.errors();
}

// The same state in headless frames: the warning under the toggle in the
// warning colour, kept when the watch ends, gone with the next job.
TEST(WindowWatchWarning, FoldersNotWatchedAreShownUnderTheToggleUntilTheNextJob) {
    HeadlessUi ui;
    PelterApp app;
    app.watching = true;
    ui.frame(app);
    UnwatchedFolders folders;
    folders.count = 7716;
    folders.over_limit = 7716;
    folders.limit = 192496;
    apply_watch_event(app, WatchEvent{WatchEvent::NotWatched{folders}});
    for (int i = 0; i < 2; ++i) ui.frame(app);
    const std::string warning = "warning: " + not_watched_line(folders);
    EXPECT_EQ(app.log, std::vector<std::string>{warning});
    const ui::WidgetInfo* shown = ui.find(warning);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->colour, ui::WARNING_COLOUR);
    EXPECT_GE(shown->min.y, ui.widget("Watch").max.y);

    apply_watch_event(app, WatchEvent{WatchEvent::Failed{make_error(ErrorKind::LocalFile, "gone")}});
    ui.frame(app);
    EXPECT_FALSE(ui.widget("Watch").selected);
    EXPECT_TRUE(ui.has(warning));

    start_deploy_job(app, DeployKind::Full);  // the empty form stops it at once
    ui.frame(app);
    EXPECT_FALSE(ui.has(warning));
}

}  // namespace
}  // namespace pelter::test
