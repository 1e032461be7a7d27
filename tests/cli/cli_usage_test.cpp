// What pelter does before it talks to any server: usage errors, help, and the
// checks of the password and the local folders.
#include "run_process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace pelter::test {
namespace {

// Without a terminal to ask on, the error names the ways to give a password.
constexpr std::string_view NO_PASSWORD =
    "password is required: give --password-file FILE, QVS_PASSWORD, a target's password-file or password-env, "
    "or run pelter on a terminal to be asked";

// A port where nothing listens, so that a test that got past the checks fails fast.
const std::string NO_SERVER_PORT = "1";

// Each row runs pelter as a process of its own and checks the exit status, the start of the error
// text, the usage text and the empty standard output. A failed row does not hide the rest, because
// the checks are EXPECTs and the loop goes on.
TEST(PelterUsage, UsageErrorsExitWith64) {
    struct Case {
        // An empty string is an argument given empty, which is not the same as one left out:
        // "--ca-file" followed by "" expects "needs a file name", while "--ca-file" at the end
        // expects "needs a value".
        std::vector<std::string> args;
        // Compared as a prefix of what follows "error: ", so a row may stop early, as "missing
        // operand" does. A row that ends in a newline also pins the end of the line: 'frobnicate'
        // and --zzzzzz must get no "did you mean" after them.
        std::string message;
    };
    // Ranges are tried just outside their ends: ports 0 and 65536, retries -1 and 101, debounce 0
    // and 60001. For --max-reply, 17179869184 is 2^34, so with G as 2^30 the product is 2^64, one
    // more than an unsigned 64-bit number holds; 99999999999999999999 is past that limit before
    // any suffix.
    const std::vector<Case> cases = {
        {{}, "no command given"},
        {{"frobnicate"}, "unknown command 'frobnicate'\n"},
        {{"skinz"}, "unknown command 'skinz'; did you mean 'skins'?"},
        {{"delpoy", "blue", "dir"}, "unknown command 'delpoy'; did you mean 'deploy'?"},
        {{"help", "skinz"}, "unknown command 'skinz'; did you mean 'skins'?"},
        {{"help", "files", "extra"}, "help takes one command, not 'extra'"},
        {{"skins", "--jsno"}, "unknown option --jsno; did you mean '--json'?"},
        {{"deploy", "blue", "dir", "--chagned"}, "unknown option --chagned; did you mean '--changed'?"},
        {{"skins", "--zzzzzz"}, "unknown option --zzzzzz\n"},
        {{"skins", "extra"}, "unexpected operand 'extra'"},
        {{"deploy", "blue"}, "missing operand DIR\n"},
        {{"deploy"}, "missing operand SKIN\n"},
        {{"cat", "blue"}, "missing operand FILE\n"},
        {{"deploy", "", "dir"}, "skin name is required"},
        {{"cat", "blue", ""}, "file name is required"},
        {{"pull", "blue", ""}, "folder is required"},
        {{"set-default", "   "}, "skin name is required"},
        {{"set-default", "blue", "--domain", ""}, "domain must not be empty"},
        {{"files", "blue", "--domain", "d"}, "--domain belongs to set-default, publish and rollback"},
        {{"pull", "blue", "dir", "--verify"}, "--verify belongs to deploy"},
        {{"deploy", "blue", "dir", "--strict"}, "--strict belongs to verify"},
        {{"verify", "blue"}, "missing operand"},
        {{"verify", "blue", ""}, "folder is required"},
        {{"--port", "65536", "skins"}, "port must be from 1 to 65535"},
        {{"--port", "99999", "skins"}, "port must be from 1 to 65535"},
        {{"--port", "0", "skins"}, "port must be from 1 to 65535"},
        {{"--port", "http", "skins"}, "port must be a number from 1 to 65535"},
        {{"--port", " 80", "skins"}, "port must be a number"},
        {{"--port", "-1", "skins"}, "port must be a number"},
        {{"--port=", "skins"}, "port must be a number"},
        {{"skins", "--port"}, "--port needs a value"},
        {{"skins", "--frobnicate"}, "unknown option --frobnicate"},
        {{"skins", "--json=yes"}, "--json takes no value"},
        {{"skins", "--password", "hunter2"}, "--password is not accepted"},
        {{"--password=hunter2", "skins"}, "--password is not accepted"},
        {{"skins", "--password-file", ""}, "--password-file needs a file name"},
        {{"skins", "--ca-file", ""}, "--ca-file needs a file name"},
        {{"skins", "--ca-file"}, "--ca-file needs a value"},
        {{"--max-reply", "0", "skins"}, "--max-reply needs a byte count"},
        {{"--max-reply", "1T", "skins"}, "--max-reply needs a byte count"},
        {{"--max-reply", "-1", "skins"}, "--max-reply needs a byte count"},
        {{"--max-reply=64 K", "skins"}, "--max-reply needs a byte count"},
        {{"--max-reply", "99999999999999999999", "skins"}, "--max-reply needs a byte count"},
        {{"--max-reply", "17179869184G", "skins"}, "--max-reply needs a byte count"},
        {{"skins", "--max-reply"}, "--max-reply needs a value"},
        {{"deploy", "blue", "dir", "--exclude", ""}, "--exclude needs a pattern"},
        {{"deploy", "blue", "dir", "--exclude"}, "--exclude needs a value"},
        {{"pull", "blue", "dir", "--exclude", "*.log"}, "--exclude belongs to deploy"},
        {{"--no-default-excludes", "files", "blue"}, "--no-default-excludes belongs to deploy"},
        {{"deploy", "blue", "dir", "--no-default-excludes=yes"}, "--no-default-excludes takes no value"},
        {{"deploy", "blue", "dir", "--retries", "101"}, "--retries needs a number from 0 to 100"},
        {{"deploy", "blue", "dir", "--retries", "-1"}, "--retries needs a number from 0 to 100"},
        {{"deploy", "blue", "dir", "--retries="}, "--retries needs a number from 0 to 100"},
        {{"deploy", "blue", "dir", "--retries", "2x"}, "--retries needs a number from 0 to 100"},
        {{"deploy", "blue", "dir", "--retries"}, "--retries needs a value"},
        {{"cat", "blue", "a.txt", "--retries", "2"}, "--retries belongs to deploy, pull and verify"},
        {{"skins", "--all-targets"}, "--all-targets belongs to deploy"},
        {{"deploy", "--target", "a", "--all-targets"}, "give --target or --all-targets, not both"},
        {{"skins", "--target", "a", "--target", "b"}, "only deploy takes more than one --target"},
        {{"skins", "--names"}, "--names belongs to targets"},
        {{"targets", "--target", "a"}, "--target does not belong to targets"},
        {{"skins", "--target", ""}, "--target needs a name"},
        {{"skins", "--config="}, "--config needs a file name"},
        {{"deploy", "--target", "a", "blue"}, "missing operand"},
        {{"targets", "extra"}, "unexpected operand 'extra'"},
        {{"watch", "blue", "dir", "--debounce", "0"}, "--debounce needs milliseconds from 1 to 60000"},
        {{"watch", "blue", "dir", "--debounce", "60001"}, "--debounce needs milliseconds from 1 to 60000"},
        {{"watch", "blue", "dir", "--debounce", "1.5"}, "--debounce needs milliseconds from 1 to 60000"},
        {{"watch", "blue", "dir", "--debounce"}, "--debounce needs a value"},
        {{"deploy", "blue", "dir", "--debounce", "100"}, "--debounce belongs to watch"},
        {{"watch", "blue", "dir", "--retries", "2"}, "--retries belongs to deploy, pull and verify"},
        {{"watch", "blue"}, "missing operand"},
    };
    for (const Case& c : cases) {
        // The password is set so that a missing one can never be the reason a row fails; what is
        // left to complain about is the command line.
        ProcessResult result = run_pelter(c.args, {{"QVS_PASSWORD", "secret"}});
        // Brackets keep empty and blank arguments visible in a failure message: the row with the
        // blank skin name shows as [set-default][   ].
        std::string shown;
        for (const auto& a : c.args) shown += "[" + a + "]";
        // 64 is EX_USAGE of sysexits.h. It keeps a wrong command line apart from a command that
        // was understood and then failed, which the tests further down expect to end with 1.
        EXPECT_EQ(result.status, 64) << shown << "\n" << result.err;
        // The error has to be the very first thing on standard error, so no progress line may come
        // before it.
        EXPECT_TRUE(result.err.starts_with("error: " + c.message)) << shown << "\n" << result.err;
        EXPECT_NE(result.err.find("usage: pelter"), std::string::npos) << shown;
        EXPECT_EQ(result.out, "") << shown;
        // Matters for the two rows that pass hunter2 to --password: the refusal must name the
        // option without repeating its value, in the error line or anywhere else on standard
        // error.
        EXPECT_EQ(result.err.find("hunter2"), std::string::npos) << shown;
    }
}

// The program's own help is fetched once and then serves as the reference: each synopsis must
// occur in it, and "pelter help" must print the same text.
TEST(PelterUsage, HelpForTheProgramAndEveryCommand) {
    ProcessResult program = run_pelter({"--help"});
    EXPECT_EQ(program.status, 0);
    EXPECT_TRUE(program.out.starts_with("usage: pelter [OPTIONS] COMMAND")) << program.out;
    EXPECT_EQ(program.err, "");
    // Each pair holds the word to run and the synopsis expected after it. The list is kept by
    // hand, so a new command is covered only once it has a row here, and a changed synopsis must
    // be changed here too.
    const std::vector<std::pair<std::string, std::string>> commands = {
        {"deploy", "deploy SKIN DIR"},
        {"create", "create SKIN"},
        {"clear-cache", "clear-cache SKIN"},
        {"skins", "skins"},
        {"files", "files SKIN"},
        {"cat", "cat SKIN FILE"},
        {"defaults", "defaults"},
        {"set-default", "set-default SKIN [--domain D]"},
        {"pull", "pull SKIN DIR"},
        {"verify", "verify SKIN DIR"},
        {"targets", "targets"},
        {"watch", "watch SKIN DIR"},
        {"publish", "publish SKIN [DIR --verify] [--domain D]..."},
        {"rollback", "rollback [--domain D]..."},
        {"history", "history"},
    };
    for (const auto& [command, synopsis] : commands) {
        EXPECT_NE(program.out.find(synopsis), std::string::npos) << command;
        // Help wins over missing operands and needs no password.
        ProcessResult help = run_pelter({command, "--help"});
        EXPECT_EQ(help.status, 0) << command << help.err;
        // The newline right after the synopsis makes this an exact match of the usage line: an
        // operand or option added to the command's synopsis fails here until the table follows.
        EXPECT_TRUE(help.out.starts_with("usage: pelter [OPTIONS] " + synopsis + "\n")) << help.out;
        // Its own options, then one line for the program's instead of all of them.
        EXPECT_EQ(help.out.find("  --server ADDRESS"), std::string::npos) << help.out;
        // The text is matched with its line break, so wrapping it differently or adding an option
        // to the list fails for every command in the table.
        EXPECT_NE(help.out.find("Global options (--server, --port, --tls, --user, --target, --config,\n"
                                "--password-file, --json, --quiet and more): pelter help.\n"),
                  std::string::npos)
            << help.out;
        // "help COMMAND" and "COMMAND --help" must give the same bytes on standard output.
        EXPECT_EQ(run_pelter({"help", command}).out, help.out) << command;
    }
    EXPECT_EQ(run_pelter({"help"}).out, program.out);
    EXPECT_NE(program.out.find("  help [COMMAND] "), std::string::npos) << program.out;
    for (const char* flag : {"--version", "-V"}) {
        ProcessResult version = run_pelter({flag});
        EXPECT_EQ(version.status, 0) << flag;
        // Only the name and the space are pinned, so the test need not change when the version
        // does.
        EXPECT_TRUE(version.out.starts_with("pelter ")) << version.out;
    }
}

// Gives each test an empty place for its files. None of these tests starts a server: the runs are
// expected to end at a local check or, in the last test, at a bad address.
class PelterLocalChecks : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running at the same time apart, and the test's name
        // keeps the tests of one program apart, as in pelter-cli-4711-PasswordFileProblems.
        dir_ = fs::temp_directory_path() / ("pelter-cli-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    // GoogleTest calls this after a failed test as well, so the folder goes either way.
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(PelterLocalChecks, WithoutPasswordOrTerminalNothingIsTried) {
    // No QVS_PASSWORD, no file, no controlling terminal: the window's wording.
    ProcessResult result = run_pelter({"--port", NO_SERVER_PORT, "skins"});
    // The command line itself is right, so the status is 1 and not the 64 of a usage error.
    EXPECT_EQ(result.status, 1);
    // The whole of standard error is compared. A run that went on to the server would print
    // "Listing skins..." first, as the last test here shows, so equality also proves that it
    // stopped before.
    EXPECT_EQ(result.err, "error: " + std::string(NO_PASSWORD) + "\n");
    EXPECT_EQ(result.out, "");
    // An empty QVS_PASSWORD counts as none.
    EXPECT_EQ(run_pelter({"--port", NO_SERVER_PORT, "skins"}, {{"QVS_PASSWORD", ""}}).err,
              "error: " + std::string(NO_PASSWORD) + "\n");
}

TEST_F(PelterLocalChecks, PasswordFileProblems) {
    fs::path empty = dir_ / "empty";
    // The file is not of length zero: it holds a lone line end, which must not count as a
    // password. The temporary stream closes at the end of the statement, so the content is on disk
    // before pelter reads it.
    std::ofstream(empty) << "\n";
    fs::permissions(empty, fs::perms::owner_read | fs::perms::owner_write);  // no warning of its mode
    ProcessResult result = run_pelter({"--port", NO_SERVER_PORT, "--password-file", empty.string(), "skins"});
    EXPECT_EQ(result.status, 1);
    // Shorter than the message for no password at all: a file was named, so the other ways to give
    // one are not listed.
    EXPECT_EQ(result.err, "error: password is required\n");

    fs::path missing = dir_ / "missing";
    result = run_pelter({"--port", NO_SERVER_PORT, "--password-file", missing.string(), "skins"});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.starts_with("error: password file " + missing.string() + ": ")) << result.err;
    // Error 2 is ENOENT on Linux. The system's wording between the path and this number is left
    // open.
    EXPECT_NE(result.err.find("(os error 2)"), std::string::npos) << result.err;
}

TEST_F(PelterLocalChecks, DeployNeedsAnExistingFolderPullRefusesAFile) {
    std::ofstream(dir_ / "file") << "x";
    // A path that does not exist and one that is a plain file must get the same message.
    for (const fs::path& source : {dir_ / "missing", dir_ / "file"}) {
        ProcessResult result = run_pelter({"--port", NO_SERVER_PORT, "deploy", "blue", source.string()},
                                          {{"QVS_PASSWORD", "secret"}});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "error: not a directory: " + source.string() + "\n");
    }
    // For pull, only the path taken by a plain file is tried.
    ProcessResult pull = run_pelter({"--port", NO_SERVER_PORT, "pull", "blue", (dir_ / "file").string()},
                                    {{"QVS_PASSWORD", "secret"}});
    EXPECT_EQ(pull.status, 1);
    EXPECT_EQ(pull.err, "error: not a directory: " + (dir_ / "file").string() + "\n");
}

TEST_F(PelterLocalChecks, ConnectionFailureIsTheLibrarysText) {
    ProcessResult result = run_pelter({"--server", "no_such_host", "skins"}, {{"QVS_PASSWORD", "secret"}});
    EXPECT_EQ(result.status, 1);
    // Here the password check is passed, so the progress line comes first and the address error
    // after it.
    EXPECT_EQ(result.err, "Listing skins...\nerror: bad address: invalid socket address syntax\n");
}

}  // namespace
}  // namespace pelter::test
