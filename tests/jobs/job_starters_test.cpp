// The job starters: which form states start a job, and the log lines they leave.
#include "apps/pelter-gui/state/app_state.hpp"
#include "job_test_support.hpp"

#include <cerrno>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace pelter {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Fixture for the job starter tests: each test gets its own folder tree and a ready form, breaks a
// field or two, calls a starter and checks the log, the busy flags and the receiver. A job that
// does start runs into a refused connection, so it ends by itself with an error text the tests can
// predict. Nothing the starters do reaches the form's log after that until the test hands the
// received events to apply_deploy_event or apply_job_event.
class JobStarters : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep apart test programs and tests that run at the
        // same time.
        dir_ = fs::temp_directory_path() / ("pelter-starters-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a run that died before TearDown may have left a folder of
        // this very name; create_directory_symlink would then fail on the old link.
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "site");
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a test looks at it.
        std::ofstream(dir_ / "plain.txt") << "x";
        fs::create_directory_symlink(dir_ / "site", dir_ / "link");
    }
    // remove_all deletes the symlink itself and does not follow it.
    void TearDown() override { fs::remove_all(dir_); }

    // A form that passes every check and points at the refusing port.
    PelterApp ready_app() const {
        // The server is left at the value a new PelterApp has; refused() relies on that being
        // 127.0.0.1.
        PelterApp app;
        app.skin_name = "blue";
        app.source_dir = (dir_ / "site").string();
        app.port = refusing_.text();
        app.user = "admin@example.com";
        app.password = "secret";
        return app;
    }

    fs::path dir_;
    test::RefusingPort refusing_;
};

// The error text of a job that got past the form checks and was refused at connect. Both tables
// use it as proof that the job really ran.
std::string refused(std::uint16_t port) {
    return "connect 127.0.0.1:" + std::to_string(port) + ": " + os_error_text(ECONNREFUSED);
}

// The order is port, skin name, password, then folder, and the first problem found is the one
// reported. The "before" cases break several fields at once to pin that order. Only the full
// deploy looks at the folder; creating a skin and clearing the cache start with a missing or empty
// one.
TEST_F(JobStarters, DeployChecksTheFormInOrder) {
    struct Case {
        std::string what;
        DeployKind kind;
        std::function<void(PelterApp&)> change;
        std::optional<std::string> error;  // absent: the job starts
    };
    // Never created, so it names nothing on disk.
    const std::string missing = (dir_ / "missing").string();
    const std::string file = (dir_ / "plain.txt").string();
    const std::string port = refusing_.text();
    // Port texts are accepted with one leading plus sign or with leading zeros, but not with
    // spaces, a minus sign or letters. 65536 is one more than the largest 16-bit port, 65535.
    // Names and passwords are tested for emptiness only, so a skin named by a single space passes.
    const std::vector<Case> cases = {
        {"ready", DeployKind::Full, [](PelterApp&) {}, std::nullopt},
        {"plus sign", DeployKind::Full, [&](PelterApp& a) { a.port = "+" + port; }, std::nullopt},
        {"leading zeros", DeployKind::Full, [&](PelterApp& a) { a.port = "000" + port; }, std::nullopt},
        {"empty port", DeployKind::Full, [](PelterApp& a) { a.port = ""; }, "port must be a number"},
        {"sign alone", DeployKind::Full, [](PelterApp& a) { a.port = "+"; }, "port must be a number"},
        {"negative", DeployKind::Full, [](PelterApp& a) { a.port = "-1"; }, "port must be a number"},
        {"space before", DeployKind::Full, [&](PelterApp& a) { a.port = " " + port; }, "port must be a number"},
        {"space after", DeployKind::Full, [&](PelterApp& a) { a.port = port + " "; }, "port must be a number"},
        {"letter", DeployKind::Full, [](PelterApp& a) { a.port = "8o"; }, "port must be a number"},
        {"too big", DeployKind::Full, [](PelterApp& a) { a.port = "65536"; }, "port must be a number"},
        {"bad port before empty skin", DeployKind::CreateSkin,
         [](PelterApp& a) {
             // Port, skin name and password are all bad here; the port message alone shows that
             // the port is checked first.
             a.port = "x";
             a.skin_name.clear();
             a.password.clear();
         },
         "port must be a number"},
        {"empty skin", DeployKind::ClearCache, [](PelterApp& a) { a.skin_name.clear(); }, "skin name is required"},
        {"empty skin before empty password", DeployKind::Full,
         [](PelterApp& a) {
             a.skin_name.clear();
             a.password.clear();
         },
         "skin name is required"},
        {"blank skin passes", DeployKind::CreateSkin, [](PelterApp& a) { a.skin_name = " "; }, std::nullopt},
        {"empty password", DeployKind::Full, [](PelterApp& a) { a.password.clear(); }, "password is required"},
        {"empty password before folder", DeployKind::Full,
         [&](PelterApp& a) {
             a.password.clear();
             a.source_dir = missing;
         },
         "password is required"},
        {"missing folder", DeployKind::Full, [&](PelterApp& a) { a.source_dir = missing; },
         "not a directory: " + missing},
        {"empty folder text", DeployKind::Full, [](PelterApp& a) { a.source_dir.clear(); }, "not a directory: "},
        {"a file", DeployKind::Full, [&](PelterApp& a) { a.source_dir = file; }, "not a directory: " + file},
        {"link to a folder", DeployKind::Full, [&](PelterApp& a) { a.source_dir = (dir_ / "link").string(); },
         std::nullopt},
        {"create ignores the folder", DeployKind::CreateSkin, [&](PelterApp& a) { a.source_dir = missing; },
         std::nullopt},
        {"clear ignores the folder", DeployKind::ClearCache, [](PelterApp& a) { a.source_dir.clear(); }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PelterApp app = ready_app();
        // Leftovers of an earlier job, all different from the cleared values: progress 4 of 5 must
        // become 0 of 0 whether or not the new job starts.
        app.log = {"an earlier line"};
        app.status = "success";
        app.current_file = "old.css";
        app.progress_index = 4;
        app.progress_total = 5;
        c.change(app);
        start_deploy_job(app, c.kind);

        // The last status goes; the form's problem, if any, is the new one.
        EXPECT_EQ(app.status, c.error ? std::optional<std::string>("error: " + *c.error) : std::nullopt);
        EXPECT_EQ(app.current_file, "");
        EXPECT_EQ(app.progress_index, 0u);
        EXPECT_EQ(app.progress_total, 0u);
        EXPECT_FALSE(app.browse_busy);
        // A refused form leaves its error as the only log line, with the earlier line gone, and no
        // receiver for the window to poll.
        if (c.error) {
            EXPECT_EQ(app.log, Lines{"error: " + *c.error});
            EXPECT_FALSE(app.deploy_busy);
            EXPECT_FALSE(app.deploy_rx);
            continue;
        }
        // The starter itself logs nothing on success; "Connecting..." appears only when the job's
        // first event is applied below.
        EXPECT_TRUE(app.log.empty());
        EXPECT_TRUE(app.deploy_busy);
        ASSERT_TRUE(app.deploy_rx);
        // Applying the events is what clears deploy_busy, which was still true just before this
        // loop.
        for (auto& event : test::receive_all(*app.deploy_rx)) apply_deploy_event(app, std::move(event));
        const std::string error = refused(refusing_.port());
        // Upper-case "ERROR: " marks a failure reported by the job, lower-case "error: " a form
        // that was turned down before any job began.
        EXPECT_EQ(app.log, (Lines{"Connecting...", "ERROR: " + error}));
        EXPECT_EQ(app.status, "failed: " + error);
        EXPECT_FALSE(app.deploy_busy);
    }
}

// Browse starters add to the log instead of replacing it, and announce the work before they check
// port and password, so a refused start leaves two lines. The skin name check of the file list is
// the exception: it comes before the announcement.
TEST_F(JobStarters, BrowseAndDefaultsStartLinesAndChecks) {
    struct Case {
        std::string what;
        std::function<void(PelterApp&)> change;
        std::function<void(PelterApp&)> start;
        Lines lines;
        bool started;
    };
    // Wrappers give the starters one signature, since reading a file also takes a path.
    const auto list_skins = [](PelterApp& a) { start_list_skins_job(a); };
    const auto list_files = [](PelterApp& a) { start_list_files_job(a); };
    const auto read_file = [](PelterApp& a) { start_read_file_job(a, "css/site.css"); };
    const auto load_defaults = [](PelterApp& a) { start_load_defaults_job(a); };
    const auto set_default = [](PelterApp& a) { start_set_default_job(a); };
    const auto none = [](PelterApp&) {};
    const std::vector<Case> cases = {
        {"list skins", none, list_skins, {"Listing skins..."}, true},
        {"list skins, bad port",
         [](PelterApp& a) { a.port = "80 "; },
         list_skins,
         {"Listing skins...", "error: port must be a number"},
         false},
        {"list skins, bad port and no password",
         [](PelterApp& a) {
             a.port = "";
             a.password.clear();
         },
         list_skins,
         {"Listing skins...", "error: port must be a number"},
         false},
        {"list skins, no password",
         [](PelterApp& a) { a.password.clear(); },
         list_skins,
         {"Listing skins...", "error: password is required"},
         false},
        {"list skins, blank password passes",
         [](PelterApp& a) { a.password = " "; },
         list_skins,
         {"Listing skins..."},
         true},
        {"list skins, empty skin passes",
         [](PelterApp& a) { a.skin_name.clear(); },
         list_skins,
         {"Listing skins..."},
         true},
        {"list files", none, list_files, {"Listing files in 'blue'..."}, true},
        {"list files, empty skin first",
         [](PelterApp& a) {
             // The bad port goes unmentioned, and so does the "Listing files" line: the empty skin
             // name ends the start first.
             a.skin_name.clear();
             a.port = "x";
         },
         list_files,
         {"error: pick or type a skin name first"},
         false},
        {"list files, blank skin",
         [](PelterApp& a) { a.skin_name = " "; },
         list_files,
         {"Listing files in ' '..."},
         true},
        {"list files, no password",
         [](PelterApp& a) { a.password.clear(); },
         list_files,
         {"Listing files in 'blue'...", "error: password is required"},
         false},
        {"read file", none, read_file, {"Reading 'css/site.css'..."}, true},
        {"read file, bad port",
         [](PelterApp& a) { a.port = "65536"; },
         read_file,
         {"Reading 'css/site.css'...", "error: port must be a number"},
         false},
        {"load defaults", none, load_defaults, {"Loading default skins..."}, true},
        {"load defaults, no password",
         [](PelterApp& a) { a.password.clear(); },
         load_defaults,
         {"Loading default skins...", "error: password is required"},
         false},
        {"set server default",
         [](PelterApp& a) { a.set_skin = "  blue  "; },
         set_default,
         {"Setting server-wide default skin -> blue..."},
         true},
        {"set domain default",
         [](PelterApp& a) {
             // A non-empty domain changes the announcement from server-wide to that domain.
             a.set_skin = "blue";
             a.set_domain = "branch";
         },
         set_default,
         {"Setting 'branch' default skin -> blue..."},
         true},
        {"blank domain is a domain",
         [](PelterApp& a) {
             // The domain is not trimmed, so one space counts as a domain, while the skin "  blue
             // " above is logged as "blue".
             a.set_skin = "blue";
             a.set_domain = " ";
         },
         set_default,
         {"Setting ' ' default skin -> blue..."},
         true},
        {"set default, bad port",
         [](PelterApp& a) {
             a.set_skin = "blue";
             a.port = "-1";
         },
         set_default,
         {"Setting server-wide default skin -> blue...", "error: port must be a number"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PelterApp app = ready_app();
        app.log = {"earlier"};
        c.change(app);
        c.start(app);

        Lines expected = {"earlier"};  // browse starts never empty the log
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(app.log, expected);
        EXPECT_FALSE(app.deploy_busy);
        EXPECT_EQ(app.browse_busy, c.started);
        EXPECT_EQ(app.browse_rx.has_value(), c.started);
        if (!c.started) continue;
        auto events = test::receive_all(*app.browse_rx);
        // Unlike a deploy, which also reports "Connecting...", a browse job that cannot connect
        // sends just its failure. The assertion also guards the index below.
        ASSERT_EQ(events.size(), 1u);
        apply_job_event(app, std::move(events[0]));
        expected.push_back("ERROR: " + refused(refusing_.port()));
        EXPECT_EQ(app.log, expected);
        EXPECT_FALSE(app.browse_busy);
    }
}

// No form check covers the server field, so the job starts and the empty address comes back as the
// job's own failure.
TEST_F(JobStarters, AnEmptyServerFailsInsideTheJob) {
    PelterApp app = ready_app();
    app.server.clear();
    start_list_skins_job(app);
    ASSERT_TRUE(app.browse_rx);
    auto events = test::receive_all(*app.browse_rx);
    ASSERT_EQ(events.size(), 1u);
    apply_job_event(app, std::move(events[0]));
    EXPECT_EQ(app.log, (Lines{"Listing skins...", "ERROR: bad address: invalid socket address syntax"}));
}

// Texts are copied as typed, with spaces and the brackets of "[::1]" kept; only the port is
// converted, "+00080" becoming 80. The folder stays empty although the form has one.
TEST(ValidateSettings, CopiesTheFormWithoutTheFolder) {
    PelterApp app;
    app.skin_name = " Blue ";
    app.source_dir = "/srv/skin";
    app.server = "[::1]";
    app.port = "+00080";
    app.user = " admin ";
    app.password = " ";
    app.tls = true;
    const auto settings = validate_settings(app);
    ASSERT_TRUE(settings);
    EXPECT_TRUE(settings->tls);
    EXPECT_EQ(settings->ca_file, "") << "the window trusts the system's store";
    EXPECT_EQ(settings->skin_name, " Blue ");
    EXPECT_EQ(settings->source_dir, "");
    EXPECT_EQ(settings->server, "[::1]");
    EXPECT_EQ(settings->user, " admin ");
    EXPECT_EQ(settings->password, " ");
    EXPECT_EQ(settings->port, 80);

    app.password.clear();
    EXPECT_EQ(validate_settings(app).error(), "password is required");
    // The password is still empty here, so getting the port message shows that the port is checked
    // before it.
    app.port = "8o";
    EXPECT_EQ(validate_settings(app).error(), "port must be a number");
}

}  // namespace
}  // namespace pelter
