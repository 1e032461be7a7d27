// Applying job events to the window state: log lines, status, results and flags.
#include "apps/pelter-gui/state/app_state.hpp"

#include "support/error_values.hpp"

#include <cerrno>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelter {
namespace {

using Lines = std::vector<std::string>;

// Both busy flags start out set, so a test can see which one an event clears and that the other
// stays.
PelterApp busy_app() {
    PelterApp app;
    app.skin_name = "blue";
    app.deploy_busy = true;
    app.browse_busy = true;
    return app;
}

TEST(ApplyDeployEvent, FullSequenceLinesProgressAndStatus) {
    PelterApp app = busy_app();
    using E = DeployEvent;
    // None of these seven events ends the job, not even the failure of a single file, so the busy
    // flag must hold after each one.
    for (E::Variant event :
         std::vector<E::Variant>{E::Connecting{}, E::LoggedIn{}, E::ListingSkins{}, E::UpdatingSkin{},
                                 E::Uploading{"index.html", 1, 2}, E::Uploading{"css/site.css", 2, 2},
                                 E::FileFailed{"css/site.css", system_error(ErrorKind::LocalFile, EIO, "read")}}) {
        apply_deploy_event(app, DeployEvent{std::move(event)});
        EXPECT_TRUE(app.deploy_busy);
    }
    // The failed file leaves the progress where the last Uploading event put it, at 2 of 2.
    EXPECT_EQ(app.current_file, "css/site.css");
    EXPECT_EQ(app.progress_index, 2u);
    EXPECT_EQ(app.progress_total, 2u);
    EXPECT_FALSE(app.status);

    app.skin_name = "green";  // the creating/updating lines show the form's name when applied
    apply_deploy_event(app, DeployEvent{E::CreatingSkin{}});
    apply_deploy_event(app, DeployEvent{E::ClearingCache{}});
    apply_deploy_event(app, DeployEvent{E::Done{.uploaded = 1, .total = 2, .bytes = 512, .errors = 1}});
    // The ten events give eight lines: the two Uploading events move only the progress and log
    // nothing. The skin was renamed between the two skin lines, so one says 'blue' and the other
    // 'green'.
    EXPECT_EQ(app.log, (Lines{"Connecting...", "Logged in", "Listing skins...", "Updating skin 'blue'...",
                              "FAIL css/site.css: read: " + os_error_text(EIO), "Creating skin 'green'...",
                              "Clearing cache...", "Done. 1/2 files uploaded (512 bytes), 1 errors"}));
    EXPECT_FALSE(app.deploy_busy);
    EXPECT_TRUE(app.browse_busy);  // a deploy event never touches the browse flag
    EXPECT_EQ(app.status, "completed with 1 errors");
    // Progress keeps its last values after the end.
    EXPECT_EQ(app.current_file, "css/site.css");
    EXPECT_EQ(app.progress_index, 2u);
}

TEST(ApplyDeployEvent, EndingEvents) {
    struct Case {
        DeployEvent::Variant event;
        std::string line;
        std::string status;
    };
    // The status depends on the error count for Done: zero gives "success", 3 gives "completed
    // with 3 errors". In the Stopped row the three groups add up to the total: 556 stored, 250
    // unconfirmed and 700 not sent make 1506.
    const std::vector<Case> cases = {
        {DeployEvent::Done{}, "Done. 0/0 files uploaded (0 bytes), 0 errors", "success"},
        {DeployEvent::Done{.uploaded = 7, .total = 10, .bytes = 12345, .errors = 3},
         "Done. 7/10 files uploaded (12345 bytes), 3 errors", "completed with 3 errors"},
        {DeployEvent::Failed{server_error("skin exists")}, "ERROR: server error: skin exists",
         "failed: server error: skin exists"},
        {DeployEvent::Stopped{{.uploaded = 556, .total = 1506, .bytes = 98765, .errors = 0}, 250, 700},
         "Stopped. 556/1506 files stored (98765 bytes), 250 unconfirmed, 700 not sent, 0 errors; cache not cleared",
         "stopped"},
    };
    for (const Case& c : cases) {
        PelterApp app = busy_app();
        // A line already in the log shows that the ending event appends its own and does not start
        // the log afresh.
        app.log = {"Connecting..."};
        apply_deploy_event(app, DeployEvent{c.event});
        EXPECT_EQ(app.log, (Lines{"Connecting...", c.line}));
        EXPECT_EQ(app.status, c.status);
        EXPECT_FALSE(app.deploy_busy);
        EXPECT_TRUE(app.browse_busy);
    }
}

// A state with every result filled, to see which ones an event replaces.
PelterApp app_with_results() {
    PelterApp app = busy_app();
    app.skins = {"old"};
    app.files = {SkinFile{"old.css", 3}};
    app.viewed_file = ViewedFile{"old.css", "old"};
    app.defaults = DefaultSkins{.server_default = "old", .skins = {"old"}, .domains = {}};
    return app;
}

TEST(ApplyJobEvent, ResultsReplaceOnlyTheirOwnField) {
    const PelterApp before = app_with_results();
    // Each call starts from a fresh filled state, so the log holds just the one event's line and
    // no result carries over from the call before. The flag checks here cover every event passed
    // through: the browse job is over, the deploy job is untouched.
    const auto apply = [&](JobEvent::Variant event) {
        PelterApp app = app_with_results();
        apply_job_event(app, JobEvent{std::move(event)});
        EXPECT_FALSE(app.browse_busy);
        EXPECT_TRUE(app.deploy_busy);
        return app;
    };

    PelterApp app = apply(JobEvent::Skins{{"blue", "green", "red"}});
    EXPECT_EQ(app.log, Lines{"3 skins"});
    EXPECT_EQ(app.skins, (Lines{"blue", "green", "red"}));
    EXPECT_EQ(app.files, before.files);
    EXPECT_EQ(app.defaults, before.defaults);

    // A file without a known size is kept as nullopt rather than turned into 0. The skin's name
    // travels with the list and lands in files_skin.
    app = apply(JobEvent::Files{{SkinFile{"a.css", 1}, SkinFile{"b.html", std::nullopt}}, "blue"});
    EXPECT_EQ(app.log, Lines{"2 files"});
    EXPECT_EQ(app.files, (std::vector<SkinFile>{{"a.css", 1}, {"b.html", std::nullopt}}));
    EXPECT_EQ(app.files_skin, "blue");
    EXPECT_EQ(app.skins, before.skins);

    // An empty listing is still a result: it replaces the old files instead of leaving them on
    // show.
    app = apply(JobEvent::Files{});
    EXPECT_EQ(app.log, Lines{"0 files"});
    EXPECT_TRUE(app.files.empty());

    // A failure adds its line and ends the job, but the earlier results all stay.
    app = apply(JobEvent::Failed{system_error(ErrorKind::Transport, ECONNREFUSED, "connect 127.0.0.1:1")});
    EXPECT_EQ(app.log, Lines{"ERROR: connect 127.0.0.1:1: " + os_error_text(ECONNREFUSED)});
    EXPECT_EQ(app.skins, before.skins);
    EXPECT_EQ(app.files, before.files);
    // This has to be an ASSERT, since the next line dereferences the optional.
    ASSERT_TRUE(app.viewed_file);
    EXPECT_EQ(app.viewed_file->text, "old");
    EXPECT_EQ(app.defaults, before.defaults);
    EXPECT_EQ(app.set_skin, "");
}

TEST(ApplyJobEvent, FileContentIsCutOrShownAsBinary) {
    struct Case {
        Bytes bytes;
        std::string shown;
        std::string line;
    };
    Bytes ascii(300'000, 'x');
    Bytes wide;  // "é" is two bytes: 200,000 characters take 400,000 bytes
    // One character over the limit: 200,001 characters in 400,002 bytes. The shown text keeps
    // 200,000 of them, or 400,000 bytes, so a cut counted in bytes would fail here.
    for (int i = 0; i < 200'001; ++i) wide.insert(wide.end(), {0xC3, 0xA9});
    std::string wide_shown;
    for (int i = 0; i < 200'000; ++i) wide_shown += "\xC3\xA9";
    Bytes binary = {'G', 'I', 'F', 0xFF, 0x00};

    // The log line gives the full size in bytes even where the text is cut. The 'y' row sits
    // exactly at the limit and stays whole, the binary row becomes a hex dump with dots for
    // unprintable bytes, and the empty row replaces the old text with nothing.
    const std::vector<Case> cases = {
        {ascii, std::string(200'000, 'x'), "Read 'f' (300000 bytes)"},
        {wide, wide_shown, "Read 'f' (400002 bytes)"},
        {Bytes(200'000, 'y'), std::string(200'000, 'y'), "Read 'f' (200000 bytes)"},
        {binary, "00000000  47 49 46 ff 00                                    |GIF..|\n", "Read 'f' (5 bytes)"},
        {{}, "", "Read 'f' (0 bytes)"},
    };
    for (const Case& c : cases) {
        PelterApp app = app_with_results();
        apply_job_event(app, JobEvent{JobEvent::FileContent{"f", c.bytes}});
        EXPECT_EQ(app.log, Lines{c.line});
        ASSERT_TRUE(app.viewed_file);
        EXPECT_EQ(app.viewed_file->name, "f");
        // Comparing inside EXPECT_TRUE keeps a failure short: it prints the log line, not two
        // texts of up to 400,000 bytes.
        EXPECT_TRUE(app.viewed_file->text == c.shown) << c.line;
        EXPECT_EQ(app.skins, Lines{"old"});
        EXPECT_FALSE(app.browse_busy);
    }
}

TEST(ApplyJobEvent, DefaultsLineAndPrefilledSetSkin) {
    struct Case {
        std::optional<std::string> server_default;
        std::string set_skin_before;
        std::string line;
        std::string set_skin_after;
    };
    // Three domains but two overrides: b.test has no skin of its own, so the log line does not
    // count it.
    const std::vector<DomainSkin> domains = {{"a.test", "blue"}, {"b.test", std::nullopt}, {"c.test", "red"}};
    // The server's default fills set_skin only when that field is empty; a name already there,
    // "mine", is kept. Without a server default an empty field stays empty.
    const std::vector<Case> cases = {
        {"green", "", "default skins: server=green, 2 domain override(s)", "green"},
        {std::nullopt, "", "default skins: server=(built-in), 2 domain override(s)", ""},
        {"green", "mine", "default skins: server=green, 2 domain override(s)", "mine"},
        {std::nullopt, "mine", "default skins: server=(built-in), 2 domain override(s)", "mine"},
    };
    for (const Case& c : cases) {
        PelterApp app = app_with_results();
        app.set_skin = c.set_skin_before;
        const DefaultSkins record{c.server_default, {"blue", "green", "red"}, domains};
        apply_job_event(app, JobEvent{JobEvent::Defaults{record}});
        EXPECT_EQ(app.log, Lines{c.line});
        EXPECT_EQ(app.set_skin, c.set_skin_after);
        // The record is stored whole, including the domain that the count leaves out.
        EXPECT_EQ(app.defaults, record);
        EXPECT_EQ(app.skins, Lines{"old"});  // the defaults' skin list is not the browse list
        EXPECT_FALSE(app.browse_busy);
    }

    PelterApp app;
    apply_job_event(app, JobEvent{JobEvent::Defaults{DefaultSkins{}}});
    EXPECT_EQ(app.log, Lines{"default skins: server=(built-in), 0 domain override(s)"});
}

TEST(DrainChannels, AppliesEverythingWaitingInOrderAndKeepsTheReceiver) {
    PelterApp app;
    app.skin_name = "blue";
    // Without a receiver, draining does nothing and returns 0, so it may be called before the
    // first job.
    EXPECT_EQ(drain_deploy_channel(app), 0u);  // no job started yet
    EXPECT_EQ(drain_browse_channel(app), 0u);

    auto [deploy_tx, deploy_rx] = make_channel<DeployEvent>();
    auto [browse_tx, browse_rx] = make_channel<JobEvent>();
    // The receivers move into the state while the senders stay here, so the test plays the part of
    // both jobs.
    app.deploy_rx.emplace(std::move(deploy_rx));
    app.browse_rx.emplace(std::move(browse_rx));
    app.deploy_busy = app.browse_busy = true;
    deploy_tx.send(DeployEvent{DeployEvent::Connecting{}});
    deploy_tx.send(DeployEvent{DeployEvent::LoggedIn{}});
    browse_tx.send(JobEvent{JobEvent::Skins{{"blue"}}});

    // The return value is the number of events applied. The deploy channel is drained first, which
    // is why its two lines come before the browse line in the log.
    EXPECT_EQ(drain_deploy_channel(app), 2u);
    EXPECT_EQ(drain_browse_channel(app), 1u);
    EXPECT_EQ(app.log, (Lines{"Connecting...", "Logged in", "1 skins"}));
    EXPECT_TRUE(app.deploy_busy);
    EXPECT_FALSE(app.browse_busy);

    { auto gone = std::move(browse_tx); }  // the job has ended
    // With its sender gone the browse channel just yields 0 and the receiver stays in place. The
    // deploy channel, whose sender still exists, gives the same 0 when nothing waits, so a 0 does
    // not tell whether a job has ended.
    EXPECT_EQ(drain_browse_channel(app), 0u);
    EXPECT_TRUE(app.browse_rx);
    EXPECT_EQ(drain_deploy_channel(app), 0u);
}

}  // namespace
}  // namespace pelter
