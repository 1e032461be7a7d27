// The form's targets, its memory between runs and the deploy to several
// targets, in headless frames of the window: a target's settings fill the
// form and its password comes from its source (the field says which, never
// the secret), an edit of the connection drops the target and its
// password, the remembered file keeps no password and takes nothing bad
// from a damaged one, and ticked targets deploy at once against real
// development servers, one row each, their outcomes summed.
#include "support/devserver.hpp"
#include "support/temp_dir.hpp"
#include "headless_ui.hpp"
#include "named_targets.hpp"

#include "apps/pelter-gui/ui/panels.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace pelter::test {
namespace {

namespace fs = std::filesystem;

// A development server that waits 300 ms before each command.
DevServer slow_server() {
    // The delay keeps a deploy to this server unfinished for the few frames in which a test checks
    // the held form or clicks Stop. With quick replies those checks would be a race against the
    // end of the deploy.
    DevServerOptions options;
    options.extra_args = {"--fault", "slow-replies:300"};
    return DevServer::start(options);
}

// A development server that refuses to store css/site.css.
DevServer refusing_server() {
    // One file is refused, not the whole deploy: index.html of the same skin is still stored, so
    // the row ends as completed with errors and not as failed.
    DevServerOptions options;
    options.extra_args = {"--fault", "refuse-file:css/site.css"};
    return DevServer::start(options);
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// fails when the file is missing. Binary mode hands over the bytes unchanged.
std::string file_text(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Matches inside a line, not the whole of it, so a test can leave out an end that it cannot
// foretell, such as the reason after "FAIL css/site.css: ".
bool log_has(const PelterApp& app, const std::string& part) {
    return std::ranges::any_of(app.log, [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

// Sets the server alone; the other environment settings keep their defaults.
EnvironmentSettings environment_server(const std::string& server) {
    EnvironmentSettings environment;
    environment.server = server;
    return environment;
}

// A targets file of the test's own, read as the window reads one.
class TargetsForm : public ::testing::Test {
protected:
    // Puts every password source in place before the targets are read. One variable is set and the
    // other removed outright, so that a value inherited from the developer's shell cannot make the
    // target "broken" usable.
    void SetUp() override {
        ::setenv("PELTER_TEST_STAGING", "staging-secret", 1);
        ::unsetenv("PELTER_TEST_UNSET");
        // The file ends in a newline, yet the form is expected to hold "prod-secret" without it:
        // the line end must not become part of the password.
        password_file = dir.write("prod.password", "prod-secret\n");
        ::chmod(password_file.c_str(), 0600);
        dir.make_dir("skins/corporate");
        // Each target covers another case: staging sets its port and takes its password from a
        // variable, production leaves the port to the default and uses a password file, broken
        // names a variable that is not set, and asks has a user but no password source. The
        // relative paths count from the folder of this file, not from the working directory.
        targets_file = dir.write("pelter.toml", R"(
[targets.staging]
server = "10.0.0.5"
port = 4000
user = "admin@staging.example"
password-env = "PELTER_TEST_STAGING"
skin = "corporate"
folder = "skins/corporate"

[targets.production]
server = "10.0.0.6"
user = "admin@example.com"
password-file = "prod.password"
ca-file = "company-ca.pem"

[targets.broken]
server = "10.0.0.7"
password-env = "PELTER_TEST_UNSET"

[targets.asks]
server = "10.0.0.8"
user = "someone@example.com"
)");
        // Kept twice on purpose: password is what the form holds now and a target replaces it,
        // while environment_password is what the form goes back to once an edit drops the target.
        app.environment_password = "from-the-environment";
        app.password = "from-the-environment";
        app.server = "192.0.2.1";  // as QVS_SERVER would have put it
        // The environment names the same server as the form, so a target that shows its own
        // address has won over both.
        app.targets = read_window_targets(named_file(targets_file), environment_server("192.0.2.1"),
                                          app.environment_password);
        // One frame before the test body, so that widgets can already be looked up by label.
        ui.frame(app);
    }

    // Declared first and so destroyed last: the folder outlives the window and the form that use
    // the files in it.
    const TempDir dir;
    fs::path password_file;
    fs::path targets_file;
    HeadlessUi ui;
    PelterApp app;
};

TEST_F(TargetsForm, ChoosingATargetFillsTheFormAndTakesItsPasswordFromItsSource) {
    // Stops the test here, since with an unread targets file all later checks would fail for the
    // wrong reason.
    ASSERT_FALSE(app.targets.error) << *app.targets.error;
    // The unusable target counts too: it stays in the list, and its problem is told only when it
    // is chosen.
    ASSERT_EQ(app.targets.targets.size(), 4u);
    EXPECT_EQ(ui.widget(ui::TARGET_SELECTOR).text, "(form)");
    // Screen coordinates grow downwards, so a smaller y is higher up: the selector's lower edge
    // must lie above the upper edge of the skin name.
    EXPECT_LT(ui.widget(ui::TARGET_SELECTOR).max.y, ui.widget("Skin name:").min.y) << "the drop-down tops the form";
    EXPECT_TRUE(ui.has("CA file:"));

    struct Case {
        const char* target;
        const char* server;
        const char* port;
        bool tls;
        std::string ca_file;
        const char* user;
        const char* password;
        std::string source;  // what the password row says
    };
    const std::vector<Case> cases = {
        {"staging", "10.0.0.5", "4000", false, "", "admin@staging.example", "staging-secret",
         "from $PELTER_TEST_STAGING"},
        // A CA file turns TLS on; the target's own server stands above QVS_SERVER.
        {"production", "10.0.0.6", "11024", true, (dir.path() / "company-ca.pem").string(), "admin@example.com",
         "prod-secret", "from file " + password_file.string()},
    };
    // The cases share one form and their order matters. Production is chosen while staging's
    // values are still in the fields, so the checks show both that the connection is replaced and,
    // after the loop, that a skin and folder it does not name are left alone.
    for (const Case& c : cases) {
        ui.click(app, ui::TARGET_SELECTOR);
        ui.frame(app);  // a popup takes its place in the frame after it appears
        ui.click(app, c.target);
        ui.frame(app);
        EXPECT_EQ(ui.widget(ui::TARGET_SELECTOR).text, c.target);
        EXPECT_EQ(app.server, c.server) << c.target;
        EXPECT_EQ(app.port, c.port) << c.target;
        EXPECT_EQ(app.tls, c.tls) << c.target;
        EXPECT_EQ(app.ca_file, c.ca_file) << c.target;
        EXPECT_EQ(app.user, c.user) << c.target;
        EXPECT_EQ(app.password, c.password) << c.target;
        EXPECT_TRUE(ui.has(c.source)) << c.target << ": the password row names its source";
        EXPECT_FALSE(ui.has("Password:")) << c.target << ": no field to type into";
        // Goes through every recorded widget and not just the password row, so the secret showing
        // up in some other label is caught as well.
        for (const ui::WidgetInfo& w : ui.recorder().widgets)
            EXPECT_EQ(w.label.find(c.password), std::string::npos) << "the secret is drawn: " << w.label;
    }
    EXPECT_EQ(app.skin_name, "corporate") << "production names no skin: staging's stays";
    // Staging gives "skins/corporate"; the form holds it joined to the folder of the targets file.
    EXPECT_EQ(app.source_dir, (dir.path() / "skins/corporate").string());
}

TEST_F(TargetsForm, ATargetThatCannotBeUsedSaysWhyAndLeavesTheForm) {
    ui.click(app, ui::TARGET_SELECTOR);
    ui.click(app, "broken");
    ui.frame(app);
    // A failed choice is all or nothing: the selector shows the form again, and server and
    // password are still those from SetUp, though the target names a server of its own.
    EXPECT_EQ(ui.widget(ui::TARGET_SELECTOR).text, "(form)");
    EXPECT_EQ(app.server, "192.0.2.1");
    EXPECT_EQ(app.password, "from-the-environment");
    EXPECT_TRUE(ui.has("broken: password-env: PELTER_TEST_UNSET is not set"));

    // A target with its own user and no password source: the operator types
    // it, and no other server's password stays in the field.
    ui.click(app, ui::TARGET_SELECTOR);
    ui.click(app, "asks");
    ui.frame(app);
    EXPECT_EQ(app.server, "10.0.0.8");
    // Empty, where a dropped target gives the environment's password back: a chosen target that
    // has its own user must not be paired with a password meant for another login.
    EXPECT_EQ(app.password, "");
    EXPECT_TRUE(ui.widget("Password:").enabled);
    EXPECT_FALSE(ui.has("broken: password-env: PELTER_TEST_UNSET is not set")) << "the old problem stays";
}

TEST_F(TargetsForm, AnEditOfTheConnectionDropsTheTargetAndItsPassword) {
    struct Case {
        const char* what;
        // A plain function pointer is enough, as the lambdas below capture nothing. Each changes
        // one field of the form directly, as typing into it would.
        void (*edit)(PelterApp&);
    };
    const std::vector<Case> cases = {
        {"server", [](PelterApp& a) { a.server = "evil.example"; }},
        {"port", [](PelterApp& a) { a.port = "4001"; }},
        {"tls", [](PelterApp& a) { a.tls = !a.tls; }},
        {"ca file", [](PelterApp& a) { a.ca_file = "/tmp/other.pem"; }},
        {"user", [](PelterApp& a) { a.user = "other@example.com"; }},
    };
    // Staging is chosen anew in each round, because the edit of the round before dropped it. The
    // assertion on its password makes sure there is a secret to drop; without it the later check
    // could pass on a form that never held one.
    for (const Case& c : cases) {
        choose_target(app, "staging");
        ASSERT_EQ(app.password, "staging-secret");
        c.edit(app);
        ui.frame(app);  // the frame that takes the edit
        // The second frame draws the form without its target, so the selector and the password
        // field are looked up in their new state.
        ui.frame(app);
        EXPECT_FALSE(app.chosen_target) << c.what;
        EXPECT_EQ(app.password, "from-the-environment") << c.what << ": the target's password must not go elsewhere";
        EXPECT_TRUE(ui.widget("Password:").enabled) << c.what;
        EXPECT_EQ(ui.widget(ui::TARGET_SELECTOR).text, "(form)") << c.what;
    }
    // The skin and folder are not the connection: the target stays.
    choose_target(app, "staging");
    // Only server, port, TLS, CA file and user decide where the password goes and for whom, so
    // this edit must leave both target and password in place.
    app.skin_name = "another";
    ui.frame(app);
    EXPECT_EQ(app.chosen_target, "staging");
    EXPECT_EQ(app.password, "staging-secret");
}

// ---- The remembered form ----

TEST(FormMemory, KeepsTheFormButNeverThePasswordAndReadsItBack) {
    // Every field gets a value of its own, the password included, so that the search for it in the
    // text below can really fail.
    PelterApp app;
    app.server = "qvs.example.com";
    app.port = "4433";
    app.tls = true;
    app.ca_file = "/etc/ca.pem";
    app.user = "me@example.com";
    app.password = "the-secret-password";
    // Quotes and a backslash have a meaning in TOML strings: written without escaping, this name
    // would break the file or come back changed.
    app.skin_name = "blue \"quoted\" \\ skin";
    app.source_dir = "/home/me/skins/blue";
    app.window_size = {700, 900};
    app.open_sections = {{"browse", false}, {"defaults", true}};
    // The way out is form to RememberedForm to text, and parsing must lead back to an equal
    // RememberedForm. Comparing the whole struct also covers the window size and the sections.
    const RememberedForm form = remembered_of(app);
    const std::string text = format_remembered_form(form);
    EXPECT_EQ(text.find("the-secret-password"), std::string::npos) << text;
    EXPECT_EQ(parse_remembered_form(text), form) << text;

    const TempDir dir;
    // Neither "config" nor "pelter" exists yet, so the write has to create both folders.
    const fs::path path = dir.path() / "config" / "pelter" / "window.toml";
    ASSERT_TRUE(write_remembered_form(path, form).has_value());
    // The word struct is needed, as stat is also the name of the function called below.
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The mask keeps the permission bits and cuts off the file type. 0600 lets the owner read and
    // write and gives nobody else access.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    auto read = read_remembered_form(path);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, form);
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1)
        << "no temporary file is left beside it";

    // Restored over what the environment gave the fresh form.
    PelterApp restored;
    // Other values than the remembered ones, so that a restore which only filled empty fields
    // would be noticed.
    restored.server = "from-qvs-server";
    restored.port = "1111";
    restore_form(restored, *read);
    EXPECT_EQ(restored.server, "qvs.example.com");
    EXPECT_EQ(restored.port, "4433");
    // The remembered form has no password to give back, so the operator's field starts empty.
    EXPECT_EQ(restored.password, "");
    EXPECT_EQ(restored.skin_name, app.skin_name);
    EXPECT_EQ(restored.window_size, (WindowSize{700, 900}));
}

TEST(FormMemory, ADamagedOrHostileFileGivesOnlyItsSoundEntries) {
    struct Case {
        const char* what;
        const char* text;
        // An empty form here means that nothing of the text may be taken.
        RememberedForm expected;
    };
    // Damage counts at two levels. Text that is not TOML or not UTF-8 gives nothing, not even its
    // sound entries: server "a" before "[[[" is lost. In a readable file a bad value costs only
    // itself: port 70000 is dropped and server "s" kept. Width and height stand or fall together,
    // so a good height of 800 does not survive a width of 100.
    const std::vector<Case> cases = {
        {"not TOML", "server = \"a\"\n[[[", {}},
        {"not UTF-8", "server = \"\xff\xfe\"\nuser = \"u\"\n", {}},
        {"wrong kinds",
         "server = 5\nport = \"11024\"\ntls = \"yes\"\nuser = [\"a\"]\nskin = \"kept\"\n",
         {.skin = "kept"}},
        {"a port out of range", "port = 70000\nserver = \"s\"\n", {.server = "s"}},
        {"port 0", "port = 0\n", {}},
        {"control characters", "server = \"a\\u001b[2Jb\"\nuser = \"x\\ny\"\nfolder = \"/ok\"\n", {.folder = "/ok"}},
        {"a window too small or huge", "[window]\nwidth = 100\nheight = 800\n", {}},
        {"a window out of range", "[window]\nwidth = 600\nheight = 99999999\n", {}},
        {"a sound window", "[window]\nwidth = 640\nheight = 700\n", {.window = WindowSize{640, 700}}},
        {"unknown keys and sections",
         "password = \"leak\"\nevil = 1\n[sections]\nbrowse = false\nnope = true\n",
         {.sections = {{"browse", false}}}},
        {"a section that is no flag", "[sections]\ndefaults = 1\n", {}},
        {"sections not a table", "sections = true\nwindow = 3\n", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_remembered_form(c.text), c.expected) << c.what;

    const TempDir dir;
    // A FIFO in its place must not hang the start; a missing file is no error.
    const fs::path fifo = dir.path() / "window.toml";
    // Opening a FIFO for reading normally blocks until someone opens it for writing, and here
    // nobody does.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(read_remembered_form(fifo).has_value());
    // The fallback differs from an empty form on purpose: if a missing file were reported as an
    // error, value_or would yield server "x" and the comparison would fail.
    EXPECT_EQ(read_remembered_form(dir.path() / "missing.toml").value_or(RememberedForm{.server = "x"}),
              RememberedForm{});
}

TEST(FormMemory, TheFileLivesUnderTheConfigHome) {
    // The config home comes first and the user's home second; an absolute config home wins.
    EXPECT_EQ(form_memory_path("/x/config", "/home/me"), fs::path("/x/config/pelter/window.toml"));
    // A relative config home is treated as if it were unset, which is the XDG rule, and the path
    // falls back to .config in the home folder.
    EXPECT_EQ(form_memory_path("relative", "/home/me"), fs::path("/home/me/.config/pelter/window.toml"));
    EXPECT_EQ(form_memory_path(std::nullopt, "/home/me"), fs::path("/home/me/.config/pelter/window.toml"));
    // With neither folder known there is no path at all, rather than one relative to the working
    // directory.
    EXPECT_EQ(form_memory_path(std::nullopt, std::nullopt), std::nullopt);
}

TEST(FormMemory, SectionsOpenAsRememberedAndTheirStateIsKept) {
    HeadlessUi ui;
    PelterApp app;
    // The two states differ, so a window that ignored them and treated both sections alike would
    // fail one of the checks.
    app.open_sections = {{"browse", false}, {"defaults", true}};
    ui.frame(app);
    EXPECT_FALSE(ui.widget(ui::BROWSE_SECTION).selected);
    EXPECT_TRUE(ui.widget(ui::DEFAULTS_SECTION).selected);
    ui.click(app, ui::BROWSE_SECTION);
    ui.frame(app);
    // The click reaches the map itself, and remembered_of reads from there, so the next run opens
    // the section the way it was left.
    EXPECT_TRUE(app.open_sections.at("browse"));
    EXPECT_TRUE(remembered_of(app).sections.at("browse"));
}

// ---- Several targets at once ----

TEST(TargetSums, AllSucceededAllFailedOrMixed) {
    // Fills in only the two fields that the sum is tested on; all else in the row keeps its
    // default.
    const auto row = [](DeployOutcome outcome, TargetResult summed) {
        TargetRow r;
        r.outcome = outcome;
        r.summed = summed;
        return r;
    };
    const TargetRow ok = row(DeployOutcome::Success, TargetResult::Succeeded);
    const TargetRow errors = row(DeployOutcome::CompletedWithErrors, TargetResult::Partial);
    const TargetRow failed = row(DeployOutcome::Failed, TargetResult::Failed);
    // Stopped and completed with errors share the result Partial, so only the outcome tells them
    // apart in the summed text.
    const TargetRow stopped = row(DeployOutcome::Stopped, TargetResult::Partial);
    struct Case {
        std::vector<TargetRow> rows;
        std::string text;
        DeployOutcome outcome;
    };
    // "all" needs every row to agree on success or failure. A single row with errors is therefore
    // already "mixed", and rows that were all stopped have a text and outcome of their own.
    const std::vector<Case> cases = {
        {{ok, ok}, "all 2 targets succeeded", DeployOutcome::Success},
        {{failed, failed, failed}, "all 3 targets failed", DeployOutcome::Failed},
        {{ok, failed}, "mixed: 1 succeeded, 1 failed", DeployOutcome::CompletedWithErrors},
        {{ok, errors}, "mixed: 1 succeeded, 1 completed with errors", DeployOutcome::CompletedWithErrors},
        {{errors}, "mixed: 1 completed with errors", DeployOutcome::CompletedWithErrors},
        {{ok, stopped}, "mixed: 1 succeeded, 1 stopped", DeployOutcome::CompletedWithErrors},
        {{stopped, stopped}, "stopped", DeployOutcome::Stopped},
    };
    for (const Case& c : cases) {
        const SummedStatus sum = summed_status(c.rows);
        EXPECT_EQ(sum.text, c.text);
        EXPECT_EQ(sum.outcome, c.outcome) << c.text;
    }
}

class SeveralTargets : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_STATE_HOME", (dir.path() / "state").c_str(), 1);  // the deploy records
        ::setenv("PELTER_TEST_ALPHA", alpha.password().c_str(), 1);
        const fs::path bravo_password = dir.write("bravo.password", bravo.password() + "\n");
        ::chmod(bravo_password.c_str(), 0600);
        // The sizes matter to the row texts checked later: 12 bytes here and 3 in site.css make 15
        // when both are stored.
        dir.write("skin/index.html", "<p>hello</p>");
        dir.write("skin/css/site.css", "p{}");
        const fs::path file = dir.write("pelter.toml", "[targets.alpha]\nserver = \"127.0.0.1\"\nport = " +
                                                           std::to_string(alpha.port()) + "\nuser = \"" + alpha.user() +
                                                           "\"\npassword-env = \"PELTER_TEST_ALPHA\"\n\n"
                                                           "[targets.bravo]\nserver = \"127.0.0.1\"\nport = " +
                                                           std::to_string(bravo.port()) + "\nuser = \"" + bravo.user() +
                                                           "\"\npassword-file = \"bravo.password\"\n");
        // Neither target names a skin or folder, so both deploy what the form says.
        app.skin_name = "corporate";
        app.source_dir = (dir.path() / "skin").string();
        app.targets = read_window_targets(named_file(file), {}, std::nullopt);
        // The section must be open before the frame below, or the target rows would not be there
        // to click.
        app.open_sections = {{"targets", true}};
        ui.frame(app);
    }

    const TempDir dir;
    DevServer alpha = slow_server();
    DevServer bravo = refusing_server();
    HeadlessUi ui;
    PelterApp app;
};

TEST_F(SeveralTargets, TickedTargetsDeployAtOnceEachRowWithItsOutcomeAndTheMixedSum) {
    ASSERT_TRUE(ui.has("target row alpha"));
    ASSERT_TRUE(ui.has("target row bravo"));
    EXPECT_FALSE(ui.widget(ui::DEPLOY_TICKED).enabled) << "nothing ticked yet";
    ui.click(app, "alpha");
    ui.click(app, "bravo");
    ui.frame(app);
    ASSERT_TRUE(ui.widget(ui::DEPLOY_TICKED).enabled);
    ui.click(app, ui::DEPLOY_TICKED);
    // Busy from the click itself, so there is no moment in which a second deploy could be started.
    EXPECT_TRUE(app.target_deploys.busy);
    ui.frame(app);
    // alpha answers slowly: still running in this frame.
    ASSERT_TRUE(app.target_deploys.busy);
    EXPECT_FALSE(ui.widget("Deploy all").enabled) << "the form is held while the targets deploy";
    EXPECT_FALSE(ui.widget("alpha").enabled);
    // ImGui does not draw what follows "##" but counts it in the widget's ID, which keeps the Stop
    // buttons of several rows apart.
    EXPECT_TRUE(ui.widget("Stop##alpha").enabled);
    EXPECT_TRUE(ui.widget(ui::STOP_ALL).enabled);
    ASSERT_TRUE(ui.frames_until(app, [](const PelterApp& a) { return !a.target_deploys.busy; }));
    // One more frame, so that rows and buttons are read as drawn after the last deploy ended.
    ui.frame(app);

    const std::string alpha_address = "127.0.0.1:" + std::to_string(alpha.port());
    const std::string bravo_address = "127.0.0.1:" + std::to_string(bravo.port());
    EXPECT_EQ(ui.widget("target row alpha").text, alpha_address + ", skin 'corporate', 2/2 stored, 15 bytes, success");
    EXPECT_EQ(ui.widget("target row bravo").text,
              bravo_address + ", skin 'corporate', 1/2 stored, 12 bytes, completed with 1 errors");
    EXPECT_TRUE(ui.has("mixed: 1 succeeded, 1 completed with errors"));
    EXPECT_EQ(app.target_deploys.outcome, DeployOutcome::CompletedWithErrors);
    // Each line carries its target's name, as the terminal program's do.
    EXPECT_TRUE(log_has(app, "alpha: Connecting to " + alpha_address + "...")) << ::testing::PrintToString(app.log);
    EXPECT_TRUE(log_has(app, "bravo: FAIL css/site.css: ")) << ::testing::PrintToString(app.log);
    // Looks at the servers' own folders too, so that the rows are not merely believed.
    EXPECT_EQ(file_text(alpha.data_dir() / "skins" / "corporate" / "css" / "site.css"), "p{}");
    EXPECT_FALSE(fs::exists(bravo.data_dir() / "skins" / "corporate" / "css" / "site.css"));
    EXPECT_TRUE(ui.widget("Deploy all").enabled);
}

TEST_F(SeveralTargets, AStopEndsItsOwnRowAndTheOthersGoOn) {
    ui.click(app, "alpha");
    ui.click(app, "bravo");
    ui.click(app, ui::DEPLOY_TICKED);
    ui.frame(app);
    // Row 0 is alpha and row 1 bravo. Alpha must still be running here, or the click on its Stop
    // would test nothing.
    ASSERT_TRUE(app.target_deploys.rows[0].running);
    ui.click(app, "Stop##alpha");
    // busy covers the whole set, so this waits for bravo's own end as well as for alpha's stop.
    ASSERT_TRUE(ui.frames_until(app, [](const PelterApp& a) { return !a.target_deploys.busy; }));
    ui.frame(app);
    EXPECT_EQ(app.target_deploys.rows[0].result, "stopped");
    EXPECT_EQ(app.target_deploys.rows[1].result, "completed with 1 errors");
    EXPECT_TRUE(ui.has("mixed: 1 completed with errors, 1 stopped"));
    EXPECT_FALSE(fs::exists(alpha.data_dir() / "skins" / "corporate" / "css" / "site.css"));
}

}  // namespace
}  // namespace pelter::test
