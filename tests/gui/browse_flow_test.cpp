// Clicks in real frames running real jobs against the development server.
#include "support/devserver.hpp"
#include "support/temp_dir.hpp"
#include "headless_ui.hpp"
#include "apps/pelter-gui/ui/outcome_colours.hpp"
#include "apps/pelter-gui/ui/panels.hpp"
#include "pelter/skins.hpp"
#include "pelter/units.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <cstdlib>
#include <unistd.h>

namespace pelter::test {
namespace {

// Drives the window's browse, defaults and deploy sections by clicking widgets in headless frames,
// while the jobs those clicks start talk to a development server. SetUp starts the server, copies
// its address and login into the form and draws a first frame, so that a test can click at once.
// Each test then repeats one cycle: change fields of app, click, wait for the busy flag to fall,
// and check both app's state and the widgets drawn. Listing, reading and defaults jobs are waited
// for through browse_busy, deploys through deploy_busy. Waiting draws frames, so a job's result
// shows up only as frames go on.
class BrowseFlow : public ::testing::Test {
protected:
    void SetUp() override {
        DevServerOptions options;
        options.domains = {"a.example", "b.example"};
        // The server starts with this one skin, imported from the local sample folder, so tests
        // can compare what the window shows with the files on disk.
        options.import_skins = {{"quorl-blue", sample_skin_dir()}};
        server.emplace(DevServer::start(options));
        app.server = server->host();
        app.port = std::to_string(server->port());
        app.user = server->user();
        app.password = server->password();
        // A deploy keeps its record in the test's own state folder.
        ::setenv("XDG_STATE_HOME", (state_home_.path() / "state").c_str(), 1);
        ui.frame(app);
    }
    void TearDown() override { ::unsetenv("XDG_STATE_HOME"); }

    // Has to follow a click that starts a job: the click raises browse_busy within its own frame,
    // so the wait cannot end before the job has begun. Callers assert the result because their
    // next checks read what the job left in app.
    bool wait_browse() {
        return ui.frames_until(app, [](const PelterApp& a) { return !a.browse_busy; });
    }

    // Members are destroyed in reverse order, so app and ui go before the server and this folder,
    // which therefore outlive the window's state.
    const TempDir state_home_;
    std::optional<DevServer> server;
    HeadlessUi ui{ImVec2(600.0f, 1200.0f)};  // every section in view below the form
    PelterApp app;
};

TEST_F(BrowseFlow, ListSkinsThenASkinThenAFile) {
    const ui::FrameRequests click = ui.click(app, "List skins");
    // Started within the click's frame: List files, drawn after it, is off.
    EXPECT_TRUE(app.browse_busy);
    EXPECT_EQ(app.log.back(), "Listing skins...");
    EXPECT_FALSE(ui.widget("List files").enabled);
    EXPECT_TRUE(ui.has("(spinner)"));
    EXPECT_FALSE(click.within_50ms) << "the job's polling starts with the next frame";
    // The job may already end during this frame, and then no quick redraw is needed; the second
    // half of the condition allows for that.
    EXPECT_TRUE(ui.frame(app).within_50ms || !app.browse_busy);

    ASSERT_TRUE(wait_browse());
    ASSERT_TRUE(ui.has("quorl-blue")) << testing::PrintToString(app.log);
    EXPECT_FALSE(ui.widget("quorl-blue").selected);

    ui.click(app, "quorl-blue");
    // One click on a skin does two things: it fills in the form's skin name, which marks the row
    // as selected, and it starts the listing of that skin's files.
    EXPECT_EQ(app.skin_name, "quorl-blue");
    EXPECT_EQ(app.log.back(), "Listing files in 'quorl-blue'...");
    ASSERT_TRUE(wait_browse());
    ui.frame(app);
    EXPECT_TRUE(ui.widget("quorl-blue").selected);
    ASSERT_TRUE(ui.has("Files in 'quorl-blue' (click to read):"));
    const auto size = std::filesystem::file_size(sample_skin_dir() / "index.html");
    ASSERT_TRUE(ui.has("index.html")) << testing::PrintToString(app.log);
    // The row's text is the file's size as size_text writes it, and the expected value comes from
    // the local file the skin was imported from.
    EXPECT_EQ(ui.widget("index.html").text, size_text(size));

    // The list stays the listed skin's: the label names it and a click reads
    // from it, whatever the form's skin name says by now.
    app.skin_name = "typed-since";
    ui.frame(app);
    EXPECT_TRUE(ui.has("Files in 'quorl-blue' (click to read):"));
    ui.click(app, "index.html");
    EXPECT_EQ(app.log.back(), "Reading 'index.html'...");
    ASSERT_TRUE(wait_browse());
    ui.frame(app);
    EXPECT_TRUE(ui.has("Content of 'index.html':")) << testing::PrintToString(app.log);
    ASSERT_TRUE(app.viewed_file.has_value());
    std::ifstream original(sample_skin_dir() / "index.html", std::ios::binary);
    // Read in binary mode, so that the comparison covers the exact bytes, line endings included.
    const std::string bytes((std::istreambuf_iterator<char>(original)), std::istreambuf_iterator<char>());
    EXPECT_EQ(app.viewed_file->text, bytes);
    EXPECT_FALSE(app.browse_error.has_value());
}

TEST_F(BrowseFlow, AFailedJobShowsItsErrorInItsOwnSectionUntilItsNextJob) {
    app.skin_name = "no-such-skin";
    ui.click(app, "List files");
    ASSERT_TRUE(wait_browse());
    ui.frame(app);
    ASSERT_TRUE(app.browse_error.has_value()) << testing::PrintToString(app.log);
    EXPECT_EQ(*app.browse_error, app.log.back());
    const ui::WidgetInfo& shown = ui.widget(*app.browse_error);
    EXPECT_EQ(shown.colour, ui::ERROR_COLOUR);
    // Allows one pixel of overlap: with a button ending at y = 200, the error line may start
    // anywhere below 199.
    EXPECT_GT(shown.min.y, ui.widget("List files").max.y - 1.0f);
    EXPECT_LT(shown.min.y, ui.widget(ui::DEFAULTS_SECTION).min.y) << "beside its own section";

    // The defaults section's job neither shows nor clears the browse error.
    ui.click(app, ui::DEFAULTS_SECTION);
    ui.frame(app);
    ui.click(app, "Load defaults");
    ASSERT_TRUE(wait_browse());
    ui.frame(app);
    EXPECT_TRUE(app.browse_error.has_value());
    // This load succeeds although the form still names a missing skin, as the defaults do not
    // depend on the skin name.
    EXPECT_FALSE(app.defaults_error.has_value());

    app.skin_name = "quorl-blue";
    ui.click(app, "List files");
    // Checked before the wait, so it is the start of the job that clears the error and not its
    // success.
    EXPECT_FALSE(app.browse_error.has_value()) << "cleared when the section's next job starts";
    ASSERT_TRUE(wait_browse());
    ui.frame(app);
    EXPECT_FALSE(app.browse_error.has_value());
    EXPECT_TRUE(ui.has("index.html"));

    // And the defaults section's own failure shows there, not under the browse buttons.
    app.password = "not-the-password";
    ui.click(app, "Load defaults");
    ASSERT_TRUE(wait_browse());
    ui.frame(app);
    ASSERT_TRUE(app.defaults_error.has_value()) << testing::PrintToString(app.log);
    EXPECT_FALSE(app.browse_error.has_value());
    EXPECT_GT(ui.widget(*app.defaults_error).min.y, ui.widget("Load defaults").max.y - 1.0f);
    EXPECT_EQ(ui.widget(*app.defaults_error).colour, ui::ERROR_COLOUR);
}

// The skins list is one server's: a skin a deploy creates there joins it, a
// skin created on another server does not, and a list that fails leaves no
// list of before (nor its files) under its error.
TEST_F(BrowseFlow, TheSkinsListTakesCreatedSkinsAndAFailedListLeavesNone) {
    // Runs either of the buttons that raise deploy_busy and returns once the flag has fallen, with
    // one more frame drawn to show the result. It does not check the outcome, because some callers
    // expect a refusal or a question.
    const auto deploy = [this](const char* button, const std::string& skin) {
        app.skin_name = skin;
        ui.click(app, button);
        EXPECT_TRUE(ui.frames_until(app, [](const PelterApp& a) { return !a.deploy_busy; }));
        ui.frame(app);
    };
    ui.click(app, "List skins");
    ASSERT_TRUE(wait_browse());
    ASSERT_EQ(app.skins, std::vector<std::string>{"quorl-blue"}) << testing::PrintToString(app.log);

    app.source_dir = sample_skin_dir().string();
    deploy("Deploy all", "aaa-fresh");
    EXPECT_EQ(app.status, "success") << testing::PrintToString(app.log);
    deploy("Create empty skin", "zz-empty");
    EXPECT_EQ(app.status, "success") << testing::PrintToString(app.log);
    // The new names sort before and after the listed one, which shows that a created skin is put
    // in its sorted place: appending would have left aaa-fresh behind quorl-blue.
    EXPECT_EQ(app.skins, (std::vector<std::string>{"aaa-fresh", "quorl-blue", "zz-empty"}));
    EXPECT_TRUE(ui.has("aaa-fresh"));
    EXPECT_TRUE(ui.has("zz-empty"));
    deploy("Deploy all", "quorl-blue");  // updated, not created, once the question is answered
    // The wait inside the helper ended with the question open and the deploy not yet done, hence a
    // second wait after the answer.
    ui.click(app, "Continue");
    EXPECT_TRUE(ui.frames_until(app, [](const PelterApp& a) { return !a.deploy_busy; }));
    EXPECT_EQ(app.status, "success") << testing::PrintToString(app.log);
    deploy("Create empty skin", "zz-empty");  // refused: it exists
    EXPECT_EQ(app.outcome, DeployOutcome::Failed) << testing::PrintToString(app.log);
    EXPECT_EQ(app.skins, (std::vector<std::string>{"aaa-fresh", "quorl-blue", "zz-empty"}));

    // Created on another server: not one of the listed server's skins.
    DevServer other = DevServer::start();
    app.server = other.host();
    app.port = std::to_string(other.port());
    app.user = other.user();
    app.password = other.password();
    deploy("Create empty skin", "elsewhere");
    EXPECT_EQ(app.status, "success") << testing::PrintToString(app.log);
    // Had the new skin been added, "elsewhere" would stand between aaa-fresh and quorl-blue.
    EXPECT_EQ(app.skins, (std::vector<std::string>{"aaa-fresh", "quorl-blue", "zz-empty"}));

    // A failed list of skins: neither the skins nor the files of before stay.
    app.server = server->host();
    app.port = std::to_string(server->port());
    app.user = server->user();
    app.password = server->password();
    app.skin_name = "quorl-blue";
    ui.click(app, "List files");
    ASSERT_TRUE(wait_browse());
    ui.frame(app);
    // The files must be on show first, or their absence after the failed list would prove nothing.
    ASSERT_TRUE(ui.has("index.html"));
    app.password = "not-the-password";
    ui.click(app, "List skins");
    ASSERT_TRUE(wait_browse());
    ui.frame(app);
    ASSERT_TRUE(app.browse_error.has_value()) << testing::PrintToString(app.log);
    EXPECT_TRUE(ui.has(*app.browse_error));
    EXPECT_TRUE(app.skins.empty());
    EXPECT_TRUE(app.files.empty());
    EXPECT_FALSE(ui.has("aaa-fresh"));
    EXPECT_FALSE(ui.has("index.html"));
    // Nor does a failed list of files leave the files of before.
    app.password = server->password();
    ui.click(app, "List files");
    ASSERT_TRUE(wait_browse());
    // Makes sure the list was filled again, since the failed list of skins had emptied it and the
    // check below would otherwise pass by itself.
    ASSERT_FALSE(app.files.empty());
    app.password = "not-the-password";
    ui.click(app, "List files");
    ASSERT_TRUE(wait_browse());
    ui.frame(app);
    EXPECT_TRUE(app.files.empty());
    EXPECT_FALSE(ui.has("index.html"));
}

TEST_F(BrowseFlow, DeployThenLoadAndSetDefaults) {
    app.skin_name = "fresh";
    app.source_dir = sample_skin_dir().string();
    ui.click(app, "Deploy all");
    EXPECT_TRUE(app.deploy_busy);
    EXPECT_FALSE(ui.widget("Clear cache").enabled) << "disabled in the same frame";
    ASSERT_TRUE(ui.frames_until(app, [](const PelterApp& a) { return !a.deploy_busy; }));
    ui.frame(app);
    ASSERT_TRUE(app.status.has_value());
    EXPECT_EQ(*app.status, "success") << testing::PrintToString(app.log);
    EXPECT_TRUE(ui.has("success"));
    EXPECT_FALSE(ui.has("(progress)"));

    ui.click(app, ui::DEFAULTS_SECTION);
    ui.frame(app);
    ui.click(app, "Load defaults");
    EXPECT_EQ(app.log.back(), "Loading default skins...");
    ASSERT_TRUE(wait_browse());
    ui.frame(app);
    ASSERT_TRUE(app.defaults.has_value()) << testing::PrintToString(app.log);
    EXPECT_TRUE(ui.has("a.example"));
    EXPECT_TRUE(ui.has("(inherit)"));

    // The spaces are there to be trimmed: " fresh " must reach both the log line and the server as
    // "fresh".
    app.set_skin = " fresh ";
    app.set_domain = "b.example";
    ui.frame(app);
    ui.click(app, "Set default");
    EXPECT_EQ(app.log.back(), "Setting 'b.example' default skin -> fresh...");
    ASSERT_TRUE(wait_browse());
    ui.frame(app);
    const DomainSkin expected{"b.example", "fresh"};
    ASSERT_TRUE(app.defaults.has_value());
    // The new pair is found without a second click on Load defaults, so the job that sets a
    // default also refreshes app.defaults.
    EXPECT_NE(std::find(app.defaults->domains.begin(), app.defaults->domains.end(), expected),
              app.defaults->domains.end())
        << testing::PrintToString(app.log);
}

// Publish and Roll back in the defaults section, with the publish history in
// a state folder of the test's own; the line under the buttons says what a
// roll-back would put back before it is clicked.
TEST_F(BrowseFlow, PublishThenRollBackSayingWhatComesBack) {
    // The process id keeps test processes running side by side out of each other's history. This
    // folder takes the place of the one SetUp chose.
    const std::filesystem::path state = std::filesystem::temp_directory_path() /
                                        ("pelter-publish-flow-" + std::to_string(::getpid()));
    // A folder left by an earlier process with the same id would bring old publishes along, and
    // the test counts on an empty history.
    std::filesystem::remove_all(state);
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    {
        // Creates the second skin directly on the server, in a block of its own so that the
        // session ends before the window's jobs begin.
        Session session = open_session(*server);
        ASSERT_TRUE(create_skin(session, "second"));
    }
    ui.click(app, ui::DEFAULTS_SECTION);
    ui.frame(app);
    ui.click(app, "Load defaults");
    ASSERT_TRUE(wait_browse());
    ui.frame(app);
    EXPECT_TRUE(ui.has("nothing to roll back: no publish of the server-wide default is kept"));
    EXPECT_FALSE(ui.widget("Roll back").enabled);

    // Publishes a skin and checks that the refreshed defaults name it. A failed ASSERT in here
    // leaves only the lambda, and the test carries on after the call.
    const auto publish = [&](const std::string& skin) {
        app.set_skin = skin;
        ui.frame(app);
        ui.click(app, "Publish");
        EXPECT_EQ(app.log.back(), "Publishing '" + skin + "' as the server-wide default...");
        ASSERT_TRUE(wait_browse());
        ui.frame(app);
        ASSERT_TRUE(app.defaults.has_value()) << testing::PrintToString(app.log);
        EXPECT_EQ(app.defaults->server_default, skin) << testing::PrintToString(app.log);
    };
    // The first publish is kept in the history, but what it replaced was no default at all, so
    // there is nothing to put back and the button stays off.
    publish("quorl-blue");
    EXPECT_TRUE(
        ui.has("Roll back: the server-wide default was not set before 'quorl-blue' was published, "
               "and cannot be unset"));
    EXPECT_FALSE(ui.widget("Roll back").enabled);
    // Now the replaced value is a real skin: the default went from unset to quorl-blue to second,
    // and one step back gives quorl-blue.
    publish("second");
    EXPECT_TRUE(ui.has("Roll back puts back 'quorl-blue' (replaced by 'second')"));
    ASSERT_TRUE(ui.widget("Roll back").enabled);

    ui.click(app, "Roll back");
    EXPECT_EQ(app.log.back(), "Rolling back the server-wide default...");
    ASSERT_TRUE(wait_browse());
    ui.frame(app);
    EXPECT_EQ(app.defaults->server_default, "quorl-blue") << testing::PrintToString(app.log);
    // The roll-back used up the publish of second, so the line is again the one shown after the
    // first publish; it does not offer to bring second back.
    EXPECT_TRUE(
        ui.has("Roll back: the server-wide default was not set before 'quorl-blue' was published, "
               "and cannot be unset"));
    ::unsetenv("XDG_STATE_HOME");
    std::filesystem::remove_all(state);
}

}  // namespace
}  // namespace pelter::test
