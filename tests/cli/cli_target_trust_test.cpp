// The server a target names is the server pelter reaches, with that
// server's own account: two development servers, staging and production,
// each with its own user and password, the user's targets file naming both,
// and an operator whose environment was exported for the other one, or who
// runs pelter inside a folder that came with a pelter.toml of its own.
#include "support/devserver.hpp"
#include "text/event_text.hpp"
#include "support/file_tree.hpp"
#include "run_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>

#include <fmt/format.h>
#include <unistd.h>

namespace pelter::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The exact contents matter: "hello" is 5 bytes and "body{}" is 6, so the deploy table expects 2/2
// files and 11 bytes, and the files command expects sizes 6 and 5. Changing a file here changes
// those expectations.
const Tree SITE = {{"index.html", "hello"}, {"css/site.css", "body{}"}};

// Counts matches that do not overlap, since each search resumes just past the last match: "aa" in
// "aaa" counts once. `part` must not be empty, or the search position would stand still and the
// loop would not end.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// The two servers live as long as the suite, while folders, targets file and skin name belong to
// one test. Server logs and uploaded skins therefore carry over between tests, which is why logins
// are measured against a baseline and uploads are looked for under the test's own skin.
class PelterTargetTrust : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        DevServerOptions staging;
        staging.user = "stage@example.com";
        staging.password = "staging-secret";
        staging_ = std::make_unique<DevServer>(DevServer::start(staging));
        DevServerOptions production;
        // No user is set here, so production keeps the default account of DevServerOptions. Tests
        // read it through user(), and rely on it being different from staging's.
        production.password = "production-secret";
        production_ = std::make_unique<DevServer>(DevServer::start(production));
    }
    static void TearDownTestSuite() {
        staging_.reset();
        production_.reset();
    }

    void SetUp() override {
        // The skin is named after the running test, so has_site() cannot mistake another test's
        // upload on the shared servers for this one's.
        skin_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The process id keeps two test runs on one machine apart; the removal that follows clears
        // what an earlier run with the same id may have left behind.
        dir_ = fs::temp_directory_path() / ("pelter-trust-" + std::to_string(::getpid()) + "-" + skin_);
        fs::remove_all(dir_);
        write_tree(dir_ / "site", SITE);
        fs::create_directories(work());
        fs::create_directories(dir_ / "home");
        // Staging goes in before production, and that order is relied on: `--all-targets` and
        // `targets --names` are expected to follow the order of the file.
        for (const auto& [name, server] : {std::pair{"staging", staging_.get()}, {"production", production_.get()}}) {
            write_private(dir_ / (std::string(name) + ".password"), server->password() + "\n");
            user_file_text_ += target_text(
                name, *server,
                fmt::format("password-file = \"{}\"\n", (dir_ / (std::string(name) + ".password")).string()));
        }
        // Writes the file with nothing added, so a test that doesn't call write_user_file() still
        // has staging and production to name.
        write_user_file("");
        // Taken last, as the baseline for new_logins(): index 0 is staging and index 1 is
        // production.
        logins_before_ = {logins(*staging_), logins(*production_)};
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Binary mode and a std::string write every byte as given, including the NUL that one case
    // puts in a password. The stream is a temporary, closed before the mode is set. The mode ends
    // up as 0600, because a file open to group or others makes pelter print a warning.
    static void write_private(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    }
    // Builds one whole TOML table, closed by a blank line so that several can be joined. `extra`
    // must be complete lines, each with its line end. Pass `with_user` as false when `extra` may
    // bring its own user key, since TOML does not allow a key twice in a table. Values are quoted
    // but not escaped.
    std::string target_text(std::string_view name, const DevServer& server, const std::string& extra,
                            bool with_user = true) const {
        return fmt::format("[targets.{}]\nserver = \"{}\"\nport = {}\n{}{}skin = \"{}\"\nfolder = \"{}\"\n\n", name,
                           server.host(), server.port(),
                           with_user ? fmt::format("user = \"{}\"\n", server.user()) : std::string(), extra, skin_,
                           (dir_ / "site").string());
    }
    // The user's own file: staging and production, then `more`.
    void write_user_file(const std::string& more) const {
        // Opening the stream truncates the file, so each call replaces what the last one added:
        // staging and production stay, and the earlier `more` is gone.
        fs::create_directories(user_file().parent_path());
        std::ofstream(user_file()) << user_file_text_ << more;
    }
    fs::path user_file() const { return dir_ / "xdg" / "pelter" / "targets.toml"; }
    fs::path work() const { return dir_ / "work"; }

    // pelter started in `cwd` (the work folder unless said), with the user's
    // configuration, state and home folders of the test's own.
    ProcessResult pelter(const std::vector<std::string>& args, Environment env = {},
                         std::optional<fs::path> cwd = std::nullopt) const {
        // These three are set after the caller's environment is taken, so they win over values of
        // the same name in `env`. They keep the real configuration and state of whoever runs the
        // tests out of the results.
        env["XDG_CONFIG_HOME"] = (dir_ / "xdg").string();
        env["XDG_STATE_HOME"] = (dir_ / "state").string();
        env["HOME"] = (dir_ / "home").string();
        // The folder arrives as $0 and the binary with its arguments as "$@", so the shell splits
        // none of them at spaces. Because of exec, the status returned is pelter's own; if cd
        // fails, pelter is not started at all.
        std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", cwd.value_or(work()).string(),
                                         PELTER_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_command(argv, env);
    }

    static std::size_t logins(const DevServer& server) { return count_of(server.log_text(), " login user="); }
    // Logins the server was asked for since the test began, good or not.
    std::size_t new_logins(const DevServer& server) const {
        // The server is told by its address in memory, and whatever is not staging_ counts as
        // production, so pass the fixture's own two objects.
        return logins(server) - (&server == staging_.get() ? logins_before_[0] : logins_before_[1]);
    }
    // Looks straight into the server's data folder, so the answer does not depend on what pelter
    // claims to have uploaded.
    bool has_site(const DevServer& server) const {
        return fs::exists(server.data_dir() / "skins" / skin_ / "index.html");
    }
    static std::string address(const DevServer& server) { return fmt::format("127.0.0.1:{}", server.port()); }
    static std::string connecting(const DevServer& server) { return "Connecting to " + address(server) + "...\n"; }

    static inline std::unique_ptr<DevServer> staging_, production_;
    std::string skin_;
    fs::path dir_;
    std::string user_file_text_;
    std::array<std::size_t, 2> logins_before_{};
};

// The environment of a shell that last worked on staging, or on some other
// server: none of it moves production's deploy.
TEST_F(PelterTargetTrust, ANamedTargetIsTheServerReachedWhateverTheEnvironmentSays) {
    const std::string staging_port = std::to_string(staging_->port());
    struct Case {
        Environment env;
        std::vector<std::string> notes;
    };
    // Both servers share a host, so the port alone tells them apart: in the first case, an
    // environment port that won over the target's would send the deploy to staging. The last case
    // exports a complete staging account, which would even be let in there.
    const std::vector<Case> cases = {
        {{{"QVS_PORT", staging_port}}, {"QVS_PORT is ignored: target 'production' names its own port"}},
        {{{"QVS_SERVER", "127.0.0.2"}}, {"QVS_SERVER is ignored: target 'production' names its own server"}},
        {{{"QVS_SERVER", "localhost"},
          {"QVS_PORT", staging_port},
          {"QVS_USER", staging_->user()},
          {"QVS_PASSWORD", staging_->password()}},
         {"QVS_SERVER is ignored: target 'production' names its own server",
          "QVS_PORT is ignored: target 'production' names its own port",
          "QVS_USER is ignored: target 'production' names its own user",
          "QVS_PASSWORD is ignored: target 'production' names its own password-file"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.notes));
        // Each round starts without the skin on the server, otherwise has_site() would pass on the
        // upload of the round before.
        fs::remove_all(production_->data_dir() / "skins" / skin_);
        const ProcessResult run = pelter({"deploy", "--target", "production"}, c.env);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "success\n");
        EXPECT_TRUE(has_site(*production_));
        EXPECT_NE(run.err.find(connecting(*production_)), std::string::npos) << run.err;
        for (const std::string& note : c.notes) EXPECT_EQ(count_of(run.err, "note: " + note + "\n"), 1u) << run.err;
        // Together with the loop above this makes the list exact: every expected note appears
        // once, and no other QVS_ variable is reported. The first case must give 1 such note and
        // the last one 4.
        EXPECT_EQ(count_of(run.err, "note: QVS_"), c.notes.size()) << run.err;
    }
    EXPECT_FALSE(has_site(*staging_));
    // Failed logins are counted too, so this also rules out an attempt that staging turned away.
    EXPECT_EQ(new_logins(*staging_), 0u);
}

TEST_F(PelterTargetTrust, EveryTargetOfSeveralReachesItsOwnServerAndTheTableSaysWhere) {
    const Environment env = {{"QVS_PORT", std::to_string(staging_->port())},
                             {"QVS_USER", staging_->user()},
                             {"QVS_PASSWORD", staging_->password()}};
    // The two ways of choosing differ in order: `--all-targets` follows the file, staging first,
    // while repeated `--target` options follow the command line, here production first.
    for (const std::vector<std::string>& chosen :
         {std::vector<std::string>{"--all-targets"}, {"--target", "production", "--target", "staging"}}) {
        std::vector<std::string> args = {"deploy"};
        args.insert(args.end(), chosen.begin(), chosen.end());
        const ProcessResult run = pelter(args, env);
        EXPECT_EQ(run.status, 0) << run.err;
        // One element means `--all-targets`; the explicit choice has four. The names and servers
        // expected first and second follow from that.
        const std::string first = chosen.size() == 1 ? "staging" : "production";
        const std::string second = chosen.size() == 1 ? "production" : "staging";
        const DevServer& first_server = chosen.size() == 1 ? *staging_ : *production_;
        const DevServer& second_server = chosen.size() == 1 ? *production_ : *staging_;
        // The names and the addresses are as wide as they are: the columns line up on them.
        const std::size_t name_width = std::string("production").size();
        const std::size_t address_width = std::max(address(*staging_).size(), address(*production_).size());
        // Each "{:<{}}" takes two arguments, a text and then its width, so the argument list
        // alternates between them. A new column needs both, in the header and in the two rows.
        EXPECT_EQ(run.out,
                  fmt::format("{:<{}}  {:<{}}  UPLOADED  BYTES  ERRORS  RESULT\n"
                              "{:<{}}  {:<{}}  2/2       11     0       success\n"
                              "{:<{}}  {:<{}}  2/2       11     0       success\n",
                              "TARGET", name_width, "ADDRESS", address_width, first, name_width, address(first_server),
                              address_width, second, name_width, address(second_server), address_width));
        // With several targets each progress line carries its target's name in front, which ties
        // every address to the target it was reached for.
        EXPECT_NE(run.err.find(first + ": " + connecting(first_server)), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(second + ": " + connecting(second_server)), std::string::npos) << run.err;
        const std::string both = fmt::format("targets '{}', '{}' name their own", first, second);
        // One note covers both targets, with the names in the order they are deployed, rather than
        // one note for each target.
        EXPECT_EQ(count_of(run.err, "note: QVS_PORT is ignored: " + both + " port\n"), 1u) << run.err;
        EXPECT_EQ(count_of(run.err, "note: QVS_USER is ignored: " + both + " user\n"), 1u) << run.err;
        EXPECT_EQ(count_of(run.err, "note: QVS_PASSWORD is ignored: " + both + " password-file\n"), 1u) << run.err;
    }
    EXPECT_TRUE(has_site(*staging_));
    EXPECT_TRUE(has_site(*production_));
    // Staging was logged in to twice, with its own account, and never with production's.
    EXPECT_EQ(count_of(staging_->log_text(), "error: wrong user or password"), 0u);
    // This reads the whole log, not only what this test added. A test in this suite that made one
    // of these servers refuse a login would fail this check whenever it ran earlier.
    EXPECT_EQ(count_of(production_->log_text(), "error: wrong user or password"), 0u);
}

TEST_F(PelterTargetTrust, ConnectionOptionsWithSeveralTargetsAreAUsageError) {
    const std::vector<std::vector<std::string>> options = {
        {"--server", "127.0.0.1"},
        {"--port", std::to_string(staging_->port())},
        {"--user", staging_->user()},
        {"--tls"},
        {"--ca-file", "/etc/ssl/certs/ca-certificates.crt"},
        {"--password-file", "-"},
    };
    for (const std::vector<std::string>& chosen :
         {std::vector<std::string>{"--all-targets"}, {"--target", "staging", "--target", "production"}}) {
        for (const std::vector<std::string>& option : options) {
            std::vector<std::string> args = {"deploy"};
            args.insert(args.end(), chosen.begin(), chosen.end());
            args.insert(args.end(), option.begin(), option.end());
            const ProcessResult run = pelter(args);
            // 64 is the conventional status for a usage error (EX_USAGE), apart from the 1 that
            // the other refusals in these tests end with.
            EXPECT_EQ(run.status, 64) << ::testing::PrintToString(args) << "\n" << run.err;
            // The error has to be the very first output, ahead of even the note that names the
            // targets files. Only the option's name is quoted, not its value, hence
            // option.front().
            EXPECT_TRUE(run.err.starts_with(fmt::format(
                "error: {} cannot serve several targets: each names its own in the targets file\n", option.front())))
                << run.err;
        }
    }
    EXPECT_EQ(new_logins(*staging_), 0u);
    EXPECT_EQ(new_logins(*production_), 0u);
}

// What a target leaves out, the environment still gives.
TEST_F(PelterTargetTrust, TheEnvironmentFillsWhatTheTargetLeavesOut) {
    // Written by hand because target_text() puts in a port, and this target must leave out port,
    // user and password.
    write_user_file(fmt::format("[targets.bare]\nserver = \"127.0.0.1\"\nskin = \"{}\"\nfolder = \"{}\"\n", skin_,
                                (dir_ / "site").string()));
    const ProcessResult run = pelter({"deploy", "--target", "bare"}, {{"QVS_PORT", std::to_string(production_->port())},
                                                                      {"QVS_USER", production_->user()},
                                                                      {"QVS_PASSWORD", production_->password()}});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(has_site(*production_));
    // Nothing exported here competes with a key of the target, so there is nothing to report as
    // ignored. QVS_SERVER, which would compete, is left unset.
    EXPECT_EQ(run.err.find("note: QVS_"), std::string::npos) << run.err;
}

// A target with an account of its own takes no part of the environment's:
// neither a password that a shell exported for staging, nor its user.
TEST_F(PelterTargetTrust, OneServersPasswordNeverGoesToAnother) {
    // Two more targets on the production server: one takes its password from a variable it names,
    // the other names a user and no source for the password.
    write_user_file(target_text("by-variable", *production_, "password-env = \"PRODUCTION_PASSWORD\"\n") +
                    target_text("prompted", *production_, ""));
    const Environment staging_account = {{"QVS_USER", staging_->user()},
                                         {"QVS_PASSWORD", staging_->password()},
                                         {"PRODUCTION_PASSWORD", production_->password()}};
    for (const std::string target : {"production", "by-variable"}) {
        const ProcessResult run = pelter({"skins", "--target", target}, staging_account);
        EXPECT_EQ(run.status, 0) << run.err;
        // The text stops before the name of the key, because the two targets differ there:
        // production has a password-file, by-variable a password-env.
        EXPECT_NE(run.err.find(fmt::format("note: QVS_PASSWORD is ignored: target '{}' names its own", target)),
                  std::string::npos)
            << run.err;
    }
    // If the exported user had been mixed with production's password, the attempt would show up
    // here as a login under staging's name.
    EXPECT_EQ(count_of(production_->log_text(), "login user=stage@example.com"), 0u);
    EXPECT_EQ(count_of(production_->log_text(), "error: wrong user or password"), 0u);

    // A target that names its user but no password source asks for the
    // password; with no terminal to ask on, it fails, and sends nothing.
    const std::size_t before = logins(*production_);
    const ProcessResult prompted = pelter({"skins", "--target", "prompted"}, staging_account);
    EXPECT_EQ(prompted.status, 1);
    // The whole of stderr is compared, so a "Connecting to" line would fail the test. The second
    // note shows the rule at work: naming a user is enough to shut out QVS_PASSWORD, even when the
    // target has no password of its own.
    EXPECT_EQ(prompted.err,
              "note: targets from " + user_file().string() +
                  "\n"
                  "note: QVS_USER is ignored: target 'prompted' names its own user\n"
                  "note: QVS_PASSWORD is ignored: target 'prompted' names its own user\n"
                  "error: target 'prompted': password is required: give --password-file FILE, QVS_PASSWORD, a target's "
                  "password-file or password-env, or run pelter on a terminal to be asked\n");
    EXPECT_EQ(logins(*production_), before);
}

// A folder that came from elsewhere with a pelter.toml naming "production"
// after a server of its own: the user's production is not silently replaced.
TEST_F(PelterTargetTrust, AFoldersTargetsFileCannotTakeOverAUsersTarget) {
    // The folder's "production" points at the staging server and asks for PRODUCTION_PASSWORD,
    // which the environment below fills with the real production password. Were this definition to
    // win, staging would log a login attempt carrying it.
    std::ofstream(work() / "pelter.toml")
        << target_text("production", *staging_, "password-env = \"PRODUCTION_PASSWORD\"\n");
    const Environment env = {{"PRODUCTION_PASSWORD", production_->password()},
                             {"QVS_PASSWORD", production_->password()}};
    for (const std::vector<std::string>& command : {std::vector<std::string>{"deploy", "--target", "production"},
                                                    {"skins", "--target", "production"},
                                                    {"deploy", "--all-targets"}}) {
        const ProcessResult run = pelter(command, env);
        EXPECT_EQ(run.status, 1) << run.err;
        // An exact match, so the clash is reported before any note about the files read and before
        // any connection. The folder's file is named first, then the user's.
        EXPECT_EQ(run.err, fmt::format("error: target 'production' is defined both in {} and in {}: remove it from "
                                       "one, or name the file to read with --config\n",
                                       (work() / "pelter.toml").string(), user_file().string()));
    }
    EXPECT_EQ(new_logins(*staging_), 0u);
    EXPECT_EQ(new_logins(*production_), 0u);
    EXPECT_FALSE(has_site(*staging_));

    // Named with --config, the file is the only one read: the operator's word.
    const ProcessResult named = pelter(
        {"--config", (work() / "pelter.toml").string(), "skins", "--target", "production"},
        {{"PRODUCTION_PASSWORD", staging_->password()}});
    // PRODUCTION_PASSWORD now holds staging's password, so success shows that the login went to
    // the server given in the named file. The user's own "production" no longer clashes, as that
    // file is not read.
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(named.err.find("note: targets from"), std::string::npos) << named.err;
}

TEST_F(PelterTargetTrust, TheTargetsFilesReadAreNamedAndBothCount) {
    const ProcessResult own = pelter({"targets", "--names"});
    EXPECT_EQ(own.status, 0) << own.err;
    // Names go to stdout and the note about the files to stderr, so a script reading the names
    // gets nothing else.
    EXPECT_EQ(own.out, "staging\nproduction\n");
    EXPECT_EQ(own.err, "note: targets from " + user_file().string() + "\n");

    std::ofstream(work() / "pelter.toml") << target_text("demo", *staging_, "password-env = \"DEMO_PASSWORD\"\n");
    const ProcessResult both = pelter({"targets", "--names"});
    // The targets of the folder's file come before the user's, and within each file the written
    // order is kept.
    EXPECT_EQ(both.out, "demo\nstaging\nproduction\n");
    EXPECT_EQ(both.err,
              fmt::format("note: targets from {} and {}\n", (work() / "pelter.toml").string(), user_file().string()));
    const ProcessResult json = pelter({"--json", "targets"});
    // Only the tail is checked, where the files stand in reading order. The doubled "}}" is how
    // the format string writes one closing brace.
    EXPECT_TRUE(json.out.ends_with(
        fmt::format("],\"files\":[\"{}\",\"{}\"]}}\n", (work() / "pelter.toml").string(), user_file().string())))
        << json.out;
    const ProcessResult demo = pelter({"deploy", "--target", "demo"}, {{"DEMO_PASSWORD", staging_->password()}});
    EXPECT_EQ(demo.status, 0) << demo.err;
    // A prefix check, because deploy goes on to write its own progress after the same note.
    EXPECT_TRUE(demo.err.starts_with(both.err)) << demo.err;
    EXPECT_TRUE(has_site(*staging_));
}

TEST_F(PelterTargetTrust, APasswordFileOthersMayReadIsWarnedOf) {
    // The file that SetUp() wrote for the production target, so changing its mode affects both
    // ways of naming it below.
    const fs::path file = dir_ / "production.password";
    const std::string warning = "warning: password file " + file.string() + " is open to group or others (mode ";
    // An empty text stands for no warning expected. The modes add up digit by digit: owner and
    // group read give 0440; all rights for the owner and read for others give 0704. Each mode
    // leaves the owner able to read the file, as the runs must still succeed.
    for (const auto& [mode, shown] : {std::pair{fs::perms::owner_read | fs::perms::owner_write, ""},
                                      {fs::perms::owner_read | fs::perms::group_read, "0440"},
                                      {fs::perms::owner_all | fs::perms::others_read, "0704"}}) {
        fs::permissions(file, mode);
        // The same file is reached once through the target and once through `--password-file`,
        // since the warning must not depend on the route.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"skins", "--target", "production"},
              {"--server", production_->host(), "--port", std::to_string(production_->port()), "--user",
               production_->user(), "--password-file", file.string(), "skins"}}) {
            const ProcessResult run = pelter(args);
            EXPECT_EQ(run.status, 0) << run.err;
            if (std::string_view(shown).empty()) {
                EXPECT_EQ(run.err.find("warning:"), std::string::npos) << run.err;
            } else {
                // The warning doesn't stop the run: the status above is still 0, and the text
                // appears once.
                EXPECT_EQ(count_of(run.err, warning + shown + "): chmod 600 it\n"), 1u) << run.err;
            }
        }
    }
}

TEST_F(PelterTargetTrust, AControlCharacterInThePasswordOrUserIsRefusedBeforeConnecting) {
    const fs::path file = dir_ / "bad.password";
    struct Case {
        std::string password_file;  // the bytes of the target's password file
        Environment env;
        std::vector<std::string> options;
        std::string user_key;  // the target's user, as written in TOML
        std::string refused;
    };
    const std::string password_refused = "the password from password file " + file.string();
    const std::vector<Case> cases = {
        {std::string("production\0secret\n", 18), {}, {}, "", password_refused},
        {"production-secret\x1b[2K\n", {}, {}, "", password_refused},
        {"production\tsecret\n", {}, {}, "", password_refused},
        {"", {{"QVS_PASSWORD", "production\x01secret"}}, {}, "", "the password from QVS_PASSWORD"},
        {"", {{"QVS_PASSWORD", "production-secret\x7f"}}, {}, "", "the password from QVS_PASSWORD"},
        {"", {{"QVS_PASSWORD", production_->password()}}, {"--user", "admin\r@example.com"}, "", "the user"},
        {"", {{"QVS_PASSWORD", production_->password()}}, {}, "admin\\u0085@example.com", "the user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refused);
        std::string extra;
        // An empty entry means the target gets no password-file key, which leaves the password to
        // QVS_PASSWORD.
        if (!c.password_file.empty()) {
            write_private(file, c.password_file);
            extra += fmt::format("password-file = \"{}\"\n", file.string());
        }
        if (!c.user_key.empty()) extra += fmt::format("user = \"{}\"\n", c.user_key);
        // Called without a user, so that the row's own user key is not a second one in the same
        // table, and so that a user given by `--user` has none in the target beside it.
        write_user_file(target_text("odd", *production_, extra, false));
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"skins", "--target", "odd"});
        const ProcessResult run = pelter(args, c.env);
        EXPECT_EQ(run.status, 1) << run.err;
        // Checked at the end of the output, because notes such as the one naming the targets file
        // may come before the error.
        EXPECT_TRUE(run.err.ends_with(fmt::format(
            "error: target 'odd': {} holds a control character (such as NUL or a line end): refused\n", c.refused)))
            << run.err;
    }
    EXPECT_EQ(new_logins(*production_), 0u);
}

// verify, pull, watch, files, cat and the others take the skin and the
// folder from the target, as deploy does.
TEST_F(PelterTargetTrust, ATargetsSkinAndFolderServeEveryCommand) {
    // "copy" pulls into a folder of its own.
    std::string copy = target_text("copy", *production_,
                                   "password-file = \"" + (dir_ / "production.password").string() + "\"\n");
    // Swaps the first mention of the site folder for a fresh one. The skin stays the same, so
    // "copy" pulls exactly what "production" deploys.
    copy.replace(copy.find((dir_ / "site").string()), (dir_ / "site").string().size(), (dir_ / "copy").string());
    write_user_file(copy);
    // An assertion that ends the test, because everything up to the pull reads the skin this puts
    // on the server.
    ASSERT_EQ(pelter({"deploy", "--target", "production"}).status, 0);
    struct Case {
        std::vector<std::string> command;
        std::string out;
    };
    // An empty `out` means that the output is not compared, just the status. The sizes listed for
    // files are the byte lengths of SITE's contents.
    const std::vector<Case> cases = {
        {{"verify"}, ""},  // its summary is its own test's
        {{"files"}, "css/site.css\t6\nindex.html\t5\n"},
        {{"cat", "index.html"}, "hello"},
        {{"clear-cache"}, "success\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.command;
        args.insert(args.end(), {"--target", "production"});
        const ProcessResult run = pelter(args);
        EXPECT_EQ(run.status, 0) << ::testing::PrintToString(c.command) << "\n" << run.err;
        if (!c.out.empty()) {
            EXPECT_EQ(run.out, c.out) << ::testing::PrintToString(c.command);
        }
    }
    const ProcessResult pulled = pelter({"pull", "--target", "copy"});
    EXPECT_EQ(pulled.status, 0) << pulled.err;
    // Compares the whole tree, so a file missing, added or altered by the trip through the server
    // fails here.
    EXPECT_EQ(read_tree(dir_ / "copy"), SITE);

    // This start does not go through pelter(), so the configuration and state folders have to be
    // given again; without the first, the test's targets file would not be found.
    TerminalProcess watch = start_on_terminal(
        {"watch", "--target", "production"},
        {{"XDG_CONFIG_HOME", (dir_ / "xdg").string()}, {"XDG_STATE_HOME", (dir_ / "state").string()}});
    // Waiting for this word makes sure the key press below meets a running watch and not one still
    // starting up.
    ASSERT_TRUE(wait_for_output(watch, "Watching", 15s)) << watch.seen;
    // Byte 3 is what Ctrl-C types; the terminal turns it into SIGINT, so the expected status is
    // 128 + 2 = 130.
    send_input(watch, "\x03");
    EXPECT_EQ(finish(watch), 128 + SIGINT) << watch.seen;  // a watch Ctrl-C ended
    EXPECT_NE(watch.seen.find(fmt::format("Updating skin '{}'...", skin_)), std::string::npos) << watch.seen;

    // A target without a skin leaves nothing to stand in for the operands.
    write_user_file(fmt::format("[targets.skinless]\nserver = \"127.0.0.1\"\nport = {}\n", production_->port()));
    const ProcessResult skinless = pelter({"files", "--target", "skinless"}, {{"QVS_PASSWORD", "unused"}});
    EXPECT_EQ(skinless.status, 1);
    // No "Connecting to" line is allowed here, so the missing skin is found before the server is
    // contacted and the made-up password is not sent.
    EXPECT_EQ(skinless.err, "note: targets from " + user_file().string() +
                                "\nerror: target 'skinless': no skin: give SKIN, or skin in the target\n");
}

// Needs no server: the address text and the event line are built directly. The skin name passed in
// does not appear in the result.
TEST(ConnectingLine, NamesTheAddressAndTls) {
    const DeployEvent connecting{DeployEvent::Connecting{}};
    EXPECT_EQ(deploy_event_line(connecting, "blue", server_address_text("127.0.0.1", 4000, true)),
              "Connecting to 127.0.0.1:4000 (TLS)...");
    // A bare IPv6 address gets brackets, as its own colons would otherwise run into the one before
    // the port.
    EXPECT_EQ(deploy_event_line(connecting, "blue", server_address_text("::1", 4000, false)),
              "Connecting to [::1]:4000...");
    // An address that already has its brackets must not be given a second pair.
    EXPECT_EQ(deploy_event_line(connecting, "blue", server_address_text("[::1]", 11024, false)),
              "Connecting to [::1]:11024...");
    EXPECT_EQ(deploy_event_line(connecting, "blue"), "Connecting...");  // the window's
}

}  // namespace
}  // namespace pelter::test
