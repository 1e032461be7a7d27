// pelter with a targets file: the targets listed, one target standing in for
// the connection options, and one deploy to several development servers at
// once, of which one refuses a file and one is down.
#include "support/devserver.hpp"
#include "support/file_tree.hpp"
#include "jobs/job_test_support.hpp"
#include "run_process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <fmt/format.h>
#include <unistd.h>

namespace pelter::test {
namespace {

namespace fs = std::filesystem;

// Runs pelter as a child process with a targets file and checks its exit status, output and log
// lines. The development servers and refusing ports are set up once and shared by the whole suite,
// while each test gets a fresh directory with a copy of this site and a pelter.toml naming the
// servers as targets. pelter() adds that file to the arguments, and table(), address() and
// refused_line() build the expected text from the ports in use. The site's two files hold 5 and 6
// bytes, so a full deploy counts 2/2 files and 11 bytes.
const Tree SITE = {{"index.html", "hello"}, {"css/site.css", "body{}"}};

class PelterTargets : public ::testing::Test {
protected:
    // Called once, before the first test. Faults last as long as the server: bravo refuses
    // css/site.css, delta stores index.html damaged and slow delays its replies, so a test that
    // names one of them must expect that. alpha and charlie have no fault.
    static void SetUpTestSuite() {
        alpha_ = std::make_unique<DevServer>(DevServer::start());
        charlie_ = std::make_unique<DevServer>(DevServer::start());
        DevServerOptions refusing;
        refusing.extra_args = {"--fault", "refuse-file:css/site.css"};
        bravo_ = std::make_unique<DevServer>(DevServer::start(refusing));
        DevServerOptions corrupting;
        corrupting.extra_args = {"--fault", "corrupt-store:index.html"};
        delta_ = std::make_unique<DevServer>(DevServer::start(corrupting));
        DevServerOptions slow;
        slow.extra_args = {"--fault", "slow-replies:300"};
        slow_ = std::make_unique<DevServer>(DevServer::start(slow));
        down_ = std::make_unique<RefusingPort>();
        down2_ = std::make_unique<RefusingPort>();
    }
    static void TearDownTestSuite() {
        alpha_.reset();
        bravo_.reset();
        charlie_.reset();
        delta_.reset();
        slow_.reset();
        down_.reset();
        down2_.reset();
    }

    // The process id and the test name in the path keep tests run in parallel apart; remove_all
    // clears what an aborted run with the same id may have left.
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("pelter-targets-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        write_tree(dir_ / "site", SITE);
        // Each target's skin is its own: the deploys of one test do not meet on a server.
        const std::string skin = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::string text;
        // The first entry spells out std::pair so that the element type can be deduced for the
        // braced ones. The order here becomes the order in pelter.toml, which the listing test
        // expects back.
        for (const auto& [name, server] : {std::pair{"alpha", alpha_.get()},
                                           {"bravo", bravo_.get()},
                                           {"charlie", charlie_.get()},
                                           {"delta", delta_.get()},
                                           {"slow", slow_.get()}}) {
            std::ofstream(dir_ / (std::string(name) + ".password")) << server->password() << "\n";
            text += fmt::format(
                "[targets.{}]\nserver = \"{}\"\nport = {}\nuser = \"{}\"\n"
                "password-file = \"{}.password\"\nskin = \"{}\"\nfolder = \"site\"\n\n",
                name, server->host(), server->port(), server->user(), name, skin);
        }
        for (const auto& [name, port] : {std::pair{"down", down_.get()}, {"down2", down2_.get()}}) {
            text += fmt::format(
                "[targets.{}]\nserver = \"127.0.0.1\"\nport = {}\npassword-env = \"DOWN_PASSWORD\"\n"
                "skin = \"{}\"\nfolder = \"site\"\n\n",
                name, port->port(), skin);
        }
        std::ofstream(dir_ / "pelter.toml") << text;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // DOWN_PASSWORD is set because the down targets name it as their password source; its value
    // does not matter, as their connections are refused before any login.
    ProcessResult pelter(std::vector<std::string> args) const {
        args.insert(args.begin(), {"--config", (dir_ / "pelter.toml").string()});
        return run_pelter(args, {{"DOWN_PASSWORD", "unused"}});
    }

    template <class Server>
    static std::string address(const Server& server) {
        return "127.0.0.1:" + std::to_string(server.port());
    }
    // The targets' table: each row's cells two blanks apart, every column but
    // the last as wide as its widest cell.
    static std::string table(std::vector<std::vector<std::string>> rows) {
        // The header counts towards the widths like any row: 2/2 under UPLOADED is padded to 8
        // characters, then two blanks follow. A row must have one to six cells, since widths is
        // sized from the header.
        rows.insert(rows.begin(), {"TARGET", "ADDRESS", "UPLOADED", "BYTES", "ERRORS", "RESULT"});
        std::vector<std::size_t> widths(rows.front().size());
        for (const auto& row : rows)
            for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
        std::string text;
        for (const auto& row : rows) {
            for (std::size_t i = 0; i + 1 < row.size(); ++i) text += fmt::format("{:<{}}  ", row[i], widths[i]);
            text += row.back() + "\n";
        }
        return text;
    }

    // The RESULT cell for a port that refuses. 111 is ECONNREFUSED on Linux, so the text holds
    // only there.
    static std::string refused_line(const RefusingPort& port) {
        return fmt::format("failed: connect 127.0.0.1:{}: Connection refused (os error 111)", port.port());
    }

    // Static because SetUpTestSuite has no fixture object to fill. Skins are not removed between
    // tests, so a test that reused another's skin name could find files already there.
    static inline std::unique_ptr<DevServer> alpha_, bravo_, charlie_, delta_, slow_;  // delta keeps index.html wrong
    static inline std::unique_ptr<RefusingPort> down_, down2_;
    fs::path dir_;
};

TEST_F(PelterTargets, TheTargetsAreListed) {
    const ProcessResult names = pelter({"targets", "--names"});
    EXPECT_EQ(names.status, 0) << names.err;
    // The names come in file order and unsorted: slow stands before down.
    EXPECT_EQ(names.out, "alpha\nbravo\ncharlie\ndelta\nslow\ndown\ndown2\n");
    const ProcessResult listed = pelter({"targets"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    // The file says only "site" for the folder; the listing gives it joined to the directory of
    // the targets file.
    EXPECT_TRUE(listed.out.starts_with(fmt::format("alpha\t127.0.0.1\t{}\t{}\t-\tTheTargetsAreListed\t{}\n",
                                                   alpha_->port(), alpha_->user(), (dir_ / "site").string())))
        << listed.out;
    const ProcessResult json = pelter({"--json", "targets"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_TRUE(json.out.starts_with(
        fmt::format("{{\"file\":\"{}\",\"targets\":[{{\"name\":\"alpha\",\"server\":\"127.0.0.1\",\"port\":{},"
                    "\"user\":\"{}\",\"tls\":false,\"skin\":\"TheTargetsAreListed\",\"folder\":\"{}\"}},",
                    (dir_ / "pelter.toml").string(), alpha_->port(), alpha_->user(), (dir_ / "site").string())))
        << json.out;
}

// Skin and folder come from the target alone. With a single target the output is the plain status
// and no table; the files command then confirms both sizes on the server.
TEST_F(PelterTargets, OneTargetWithItsSkinAndFolderNeedsNothingElse) {
    const ProcessResult result = pelter({"deploy", "--target", "alpha"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "success\n");
    const ProcessResult files = pelter({"files", "--target", "alpha", "OneTargetWithItsSkinAndFolderNeedsNothingElse"});
    EXPECT_EQ(files.out, "css/site.css\t6\nindex.html\t5\n");
}

TEST_F(PelterTargets, ThreeServersOneRefusingAFileAndOneDown) {
    const ProcessResult result = pelter({"deploy", "--target", "alpha", "--target", "bravo", "--target", "down"});
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_EQ(result.out, table({{"alpha", address(*alpha_), "2/2", "11", "0", "success"},
                                 {"bravo", address(*bravo_), "1/2", "5", "1", "completed with 1 errors"},
                                 {"down", address(*down_), "-", "-", "-", refused_line(*down_)}}));
    // Each log line says whose it is.
    EXPECT_NE(result.err.find("bravo: FAIL css/site.css: server error: file refused\n"), std::string::npos)
        << result.err;
    // The log is searched for single lines and not compared whole, because targets deployed at the
    // same time may interleave theirs.
    EXPECT_NE(result.err.find(fmt::format("down: error: connect 127.0.0.1:{}", down_->port())), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("alpha: Done. 2/2 files uploaded (11 B), 0 errors\n"), std::string::npos) << result.err;
}

TEST_F(PelterTargets, TheExitStatusSumsUpTheTargets) {
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // 0 when every target succeeds, 1 when none can be reached, 2 for a mixture. bravo with
    // charlie gives 2 although both are reached, since bravo refuses a file.
    const std::vector<Case> cases = {
        {{"--target", "alpha", "--target", "charlie"}, 0},
        {{"--target", "alpha", "--target", "down"}, 2},
        {{"--target", "bravo", "--target", "charlie"}, 2},
        {{"--target", "down", "--target", "down2"}, 1},
        {{"--all-targets"}, 2},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"deploy"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult result = pelter(args);
        EXPECT_EQ(result.status, c.status) << ::testing::PrintToString(c.args) << "\n" << result.out << result.err;
    }
}

TEST_F(PelterTargets, JsonGivesOneObjectPerTarget) {
    const ProcessResult result = pelter({"--json", "deploy", "--target", "alpha", "--target", "down"});
    EXPECT_EQ(result.status, 2) << result.err;
    const std::string error = refused_line(*down_).substr(std::string("failed: ").size());
    // One object a line, each with its own exit value: alpha has 0 and down 1, while the process
    // returns 2. In each object either error or result is null.
    EXPECT_EQ(result.out,
              fmt::format("{{\"target\":\"alpha\",\"address\":\"{}\",\"exit\":0,\"error\":null,\"result\":{{\"skin\":"
                          "\"JsonGivesOneObjectPerTarget\",\"status\":\"success\",\"uploaded\":2,\"total\":2,"
                          "\"bytes\":11,\"errors\":0,\"excluded\":{{\"files\":0,\"folders\":0}},\"cache_cleared\":true,"
                          "\"failed\":[]}}}}\n"
                          "{{\"target\":\"down\",\"address\":\"{}\",\"exit\":1,\"error\":\"{}\",\"result\":null}}\n",
                          address(*alpha_), address(*down_), error));
}

TEST_F(PelterTargets, ChangedAndDryRunWorkPerTarget) {
    // Only alpha gets the files here, so the same plan below calls index.html unchanged for alpha
    // and new for charlie.
    ASSERT_EQ(pelter({"deploy", "--target", "alpha"}).status, 0);
    const ProcessResult planned = pelter(
        {"deploy", "--dry-run", "--changed", "--target", "alpha", "--target", "charlie"});
    EXPECT_EQ(planned.status, 0) << planned.err;
    EXPECT_NE(planned.out.find("alpha: unchanged\tindex.html"), std::string::npos) << planned.out;
    EXPECT_NE(planned.out.find("charlie: new\tindex.html"), std::string::npos) << planned.out;
    const ProcessResult changed = pelter({"deploy", "--changed", "--target", "alpha", "--target", "charlie"});
    EXPECT_EQ(changed.status, 0) << changed.err;
    // charlie still receives 2/2, so the dry run stored nothing there. alpha has nothing to send,
    // and 0/0 is a success.
    EXPECT_EQ(changed.out, table({{"alpha", address(*alpha_), "0/0", "0", "0", "success"},
                                  {"charlie", address(*charlie_), "2/2", "11", "0", "success"}}));
}

// The slow server (each command waits 0.3 s) is named first: deploys run one
// after another would finish it first.
TEST_F(PelterTargets, ASlowTargetDoesNotHoldTheOthersBack) {
    const ProcessResult result = pelter({"deploy", "--target", "slow", "--target", "alpha"});
    EXPECT_EQ(result.status, 0) << result.err;
    const std::size_t alpha_done = result.err.find("alpha: Done.");
    const std::size_t slow_done = result.err.find("slow: Done.");
    // A missing text gives npos, the largest size_t, so without these two assertions a lost "slow:
    // Done." would pass the comparison below.
    ASSERT_NE(alpha_done, std::string::npos) << result.err;
    ASSERT_NE(slow_done, std::string::npos) << result.err;
    EXPECT_LT(alpha_done, slow_done) << result.err;
}

TEST_F(PelterTargets, WithSeveralTargetsEachPromptNamesItsTarget) {
    std::string text;
    // These targets name no password source, so pelter has to ask for each one, in the order of
    // the options.
    for (const auto& [name, server] : {std::pair{"first", alpha_.get()}, {"second", charlie_.get()}}) {
        text += fmt::format(
            "[targets.{}]\nserver = \"{}\"\nport = {}\nuser = \"{}\"\nskin = \"prompted\"\n"
            "folder = \"site\"\n",
            name, server->host(), server->port(), server->user());
    }
    std::ofstream(dir_ / "ask.toml") << text;
    TerminalProcess process = start_on_terminal(
        {"--config", (dir_ / "ask.toml").string(), "deploy", "--target", "first", "--target", "second"});
    ASSERT_TRUE(wait_for_output(process, "Password for target 'first': ")) << process.seen;
    send_input(process, alpha_->password() + "\n");
    ASSERT_TRUE(wait_for_output(process, "Password for target 'second': ")) << process.seen;
    send_input(process, charlie_->password() + "\n");
    EXPECT_EQ(finish(process), 0) << process.seen;
    // The blanks follow the same rule as table(): 2/2 fills 3 of 8 characters and two blanks
    // separate the columns, which makes seven.
    EXPECT_NE(process.seen.find(fmt::format("second  {}  2/2       11     0       success", address(*charlie_))),
              std::string::npos)
        << process.seen;
}

TEST_F(PelterTargets, VerifyReadsBackFromEachTarget) {
    const ProcessResult result = pelter({"deploy", "--verify", "--target", "alpha", "--target", "delta"});
    EXPECT_EQ(result.status, 2) << result.err;
    // delta's damage shows only on reading back: both files were sent, so BYTES stays at 11, but
    // UPLOADED counts just the one that matched.
    EXPECT_EQ(result.out, table({{"alpha", address(*alpha_), "2/2", "11", "0", "success"},
                                 {"delta", address(*delta_), "1/2", "11", "1", "completed with 1 errors"}}));
    EXPECT_NE(result.err.find("delta: FAIL index.html: read back: "), std::string::npos) << result.err;
}

// An option is the operator's word for this run; the environment may have
// been exported for another server, and fills only what the target leaves out.
TEST_F(PelterTargets, OptionsThenTheTargetThenTheEnvironment) {
    const std::string alpha_port = std::to_string(alpha_->port());
    const std::string down_port = std::to_string(down_->port());
    std::ofstream(dir_ / "portless.toml") << "[targets.portless]\nserver = \"127.0.0.1\"\n";
    // Returns only the exit status; 0 means that pelter got through to alpha. alpha's credentials
    // go into each password and user variable, so the cases differ only in where the server and
    // port come from.
    const auto skins = [&](std::vector<std::string> args, Environment env, const std::string& config = "pelter.toml") {
        args.insert(args.begin(), {"--config", (dir_ / config).string()});
        env["QVS_PASSWORD"] = alpha_->password();
        env["QVS_USER"] = alpha_->user();
        env["DOWN_PASSWORD"] = alpha_->password();
        return run_pelter(args, env).status;
    };
    // The target's own port refuses. In the next call QVS_PORT points to alpha: if the environment
    // won over the target, that run would log in and return 0.
    EXPECT_EQ(skins({"skins", "--target", "down"}, {}), 1);
    EXPECT_EQ(skins({"skins", "--target", "down"}, {{"QVS_PORT", alpha_port}}), 1);
    // The target names a password source and no user: the user is the option's.
    const std::vector<std::string> to_alpha = {"skins",    "--target", "down",        "--port",
                                               alpha_port, "--user",   alpha_->user()};
    // --port beats the target's port, and QVS_PORT with the refusing port changes nothing. In the
    // next call the target's server likewise beats QVS_SERVER.
    EXPECT_EQ(skins(to_alpha, {{"QVS_PORT", down_port}}), 0);
    EXPECT_EQ(skins(to_alpha, {{"QVS_SERVER", "127.0.0.2"}}), 0);
    // With no port in the target the environment decides: alpha's port gives 0, the refusing one
    // 1.
    EXPECT_EQ(skins({"skins", "--target", "portless"}, {{"QVS_PORT", alpha_port}}, "portless.toml"), 0);
    EXPECT_EQ(skins({"skins", "--target", "portless"}, {{"QVS_PORT", down_port}}, "portless.toml"), 1);
}

TEST_F(PelterTargets, AnErrorInTheFileNamesFileLineAndKey) {
    // Replaces the file from SetUp. The password key is on its third line, hence the 3 in the
    // message. Since the whole of standard error is compared, the test also fails if the
    // password's value is repeated there.
    std::ofstream(dir_ / "pelter.toml") << "[targets.alpha]\nserver = \"127.0.0.1\"\npassword = \"secret\"\n";
    const ProcessResult result = pelter({"skins", "--target", "alpha"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, fmt::format("error: {}:3: targets.alpha.password: a password is not taken from the "
                                      "targets file, where it would sit in clear on disk; use password-file or "
                                      "password-env\n",
                                      (dir_ / "pelter.toml").string()));
}

}  // namespace
}  // namespace pelter::test
