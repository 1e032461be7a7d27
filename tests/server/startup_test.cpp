// The command line: help, refusals at start-up, the password from the
// environment, and an IPv6 listener.
#include "support/temp_dir.hpp"
#include "support/devserver.hpp"

#include "pelter/skins.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pelter {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

// A started qvs-devserver with its standard output and error on pipes.
struct Child {
    // Above zero only while there is a process to stop and reap. A test that waits for the child
    // itself sets this back to -1, so the destructor cannot signal a process id the system may
    // have given to another process.
    pid_t pid = -1;
    int out = -1;
    int err = -1;

    // Runs also when a failed ASSERT leaves the test early, so no server outlives its test. The
    // wait has no time limit: it relies on the server ending on SIGTERM.
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) ::close(out);
        if (err >= 0) ::close(err);
    }
};

// The ASSERTs return from this function only, not from the calling test. `args` is taken by value
// because the program path is put in front of it.
void spawn(Child& child, std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), PELTER_DEVSERVER_PATH);
    int out[2], err[2];
    // Close-on-exec drops the original pipe ends when the server starts, while the copies made by
    // dup2 lack that flag and stay open as its output and error. A server spawned later cannot
    // inherit these ends either, which would hold back the end of file.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    child.pid = ::fork();
    if (child.pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::unsetenv("QVS_DEVSERVER_PASSWORD");
        // After the unsetenv, so a test can still set that variable itself. putenv keeps the
        // pointer rather than a copy; the strings live in the child's copy of `env` until execv.
        for (const std::string& entry : env) ::putenv(const_cast<char*>(entry.c_str()));
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The parent's write ends are closed by now; while one stayed open, read_from would never see
    // end of file after the child exits. From here on `child` owns the read ends.
    child.out = out[0];
    child.err = err[0];
}

// Everything up to end of file, or up to the first line end when `one_line`.
std::string read_from(int fd, bool one_line = false) {
    std::string text;
    // Read byte by byte so that nothing past the line end is taken from the pipe and lost to a
    // later call.
    char c;
    while (true) {
        pollfd waiting{fd, POLLIN, 0};
        // The 20 seconds apply to each byte, not to the whole text. A timeout returns what has
        // arrived so far, just as end of file does.
        if (::poll(&waiting, 1, 20'000) <= 0) break;
        if (::read(fd, &c, 1) != 1) break;
        // The line end is dropped, so an empty result may mean an empty line, end of file or a
        // timeout.
        if (one_line && c == '\n') break;
        text += c;
    }
    return text;
}

struct Finished {
    int status = -1;
    std::string out;
    std::string err;
};

// Output is read to its end before error, so this suits runs whose error text fits in the pipe's
// buffer; a child blocked on a full one would keep its output open until the poll times out.
Finished run_to_end(std::vector<std::string> args, std::vector<std::string> env = {}) {
    Child child;
    spawn(child, std::move(args), env);
    Finished finished;
    finished.out = read_from(child.out);
    finished.err = read_from(child.err);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    child.pid = -1;
    // -1 stands for a child ended by a signal, which no expected exit status matches.
    finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return finished;
}

TEST(DevServerStartup, HelpDocumentsEveryOption) {
    const Finished help = run_to_end({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* option : {"--listen", "--data", "--account", "--password-file", "--password-env", "--accounts",
                               "--domain", "--import-skin", "--http", "--chatter", "--durable", "--max-message",
                               "--idle-timeout", "--max-connections", "--http-timeout", "--help"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

TEST(DevServerStartup, RefusesToStartWithoutAUsableAccountOrSettings) {
    TempDir dir;
    const std::string data = (dir.path() / "data").string();
    {
        // The unnamed streams close at the end of each statement, so the files are complete before
        // a server reads them.
        std::ofstream(dir.path() / "empty-accounts") << "# nobody\n";
        std::ofstream(dir.path() / "bad-accounts") << "no colon here\n";
    }
    const struct {
        std::vector<std::string> args;
        int status;
        // A part of the error text, not the whole of it. Status 2 goes with faults in the command
        // line, 1 with accounts or passwords that turn out unusable.
        std::string error;
    } cases[] = {
        {{"--data", data}, 2, "no account"},
        {{"--data", data, "--account", "a@example.com"}, 1, "no password for a@example.com"},
        {{"--data", data, "--accounts", (dir.path() / "empty-accounts").string()}, 1, "no account configured"},
        {{"--data", data, "--accounts", (dir.path() / "bad-accounts").string()}, 1, "expected user:password"},
        {{"--account", "a@example.com"}, 2, "--data DIR is required"},
        {{"--data", data, "--account", "a", "--listen", "localhost:1"}, 2, "numeric addresses only"},
        {{"--data", data, "--account", "a", "--bogus"}, 2, "unknown option --bogus"},
        {{"--data", data, "--account", "a", "--max-message", "12X"}, 2, "--max-message"},
        {{"--data", data, "--account", "a", "--http-timeout", "0"}, 2, "--http-timeout needs 1 to 3600 seconds"},
    };
    for (const auto& c : cases) {
        const Finished run = run_to_end(c.args, {"QVS_DEVSERVER_PASSWORD="});
        SCOPED_TRACE(run.err);
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE(run.err.find(c.error), std::string::npos);
        // A refused start must not print the "listening on" line that other tests wait for.
        EXPECT_EQ(run.out, "");
    }
}

TEST(DevServerStartup, PasswordFromTheEnvironmentAndAccountsFromAFile) {
    TempDir dir;
    { std::ofstream(dir.path() / "accounts") << "# operators\nops@example.com:ops-secret\n\n"; }
    Child child;
    spawn(child,
          {"--listen", "127.0.0.1:0", "--data", (dir.path() / "data").string(), "--account", "admin@example.com",
           "--password-env", "MY_QVS_SECRET", "--accounts", (dir.path() / "accounts").string()},
          {"MY_QVS_SECRET=env-secret"});
    // Waiting for this line also makes sure the server is listening before the first connect.
    const std::string line = read_from(child.out, true);
    ASSERT_TRUE(line.starts_with("listening on 127.0.0.1:")) << line;
    const auto port = static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));

    // The third pair joins one account's name with the other's password, so a server that accepted
    // any known password would fail here.
    for (const auto& [user, password, ok] :
         {std::tuple{"admin@example.com", "env-secret", true}, std::tuple{"ops@example.com", "ops-secret", true},
          std::tuple{"ops@example.com", "env-secret", false}}) {
        auto session = connect("127.0.0.1", port);
        ASSERT_TRUE(session) << session.error();
        EXPECT_EQ(login(*session, user, password).has_value(), ok) << user << " " << password;
    }
    ::kill(child.pid, SIGTERM);
    ::waitpid(child.pid, nullptr, 0);
    child.pid = -1;
    // Read after the server has ended, so the log is complete, the refused login included.
    const std::string log = read_from(child.err);
    EXPECT_NE(log.find("login user=ops@example.com ok"), std::string::npos) << log;
    for (const char* secret : {"env-secret", "ops-secret"})
        EXPECT_EQ(log.find(secret), std::string::npos) << "the log shows a password";
}

// A second server on a data folder in use would take the first one's
// temporary files (a store in progress) for a killed server's leftovers.
// It refuses to start instead, naming the folder and the first server, and
// touches nothing there.
TEST(DevServerStartup, ASecondServerOnADataFolderInUseRefusesToStart) {
    test::DevServer first = test::DevServer::start();
    {
        Session session = test::open_session(first);
        ASSERT_TRUE(create_skin(session, "Blue"));
    }
    // Has the shape of the first server's own temporary names: process 4242 gives ".tmp-4242-99".
    const fs::path in_progress = first.data_dir() / "skins" / "Blue" / (".tmp-" + std::to_string(first.pid()) + "-99");
    std::ofstream(in_progress) << "half of a file still being stored";

    Child second;
    spawn(second, {"--listen", "127.0.0.1:0", "--data", first.data_dir().string(), "--account", "b@example.com"},
          {"QVS_DEVSERVER_PASSWORD=other-secret"});
    // A refusal closes the pipe without a line. Had the second server started, its line would end
    // the test here and `second` would stop it.
    const std::string started = read_from(second.out, true);
    ASSERT_EQ(started, "") << "the second server started";
    int status = 0;
    ASSERT_EQ(::waitpid(second.pid, &status, 0), second.pid);
    second.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    // Compared whole, so any further message from the second server fails the test too.
    EXPECT_EQ(read_from(second.err), "qvs-devserver: data directory " + first.data_dir().string() +
                                         " is in use by another qvs-devserver (process " + std::to_string(first.pid()) +
                                         ")\n");

    EXPECT_TRUE(fs::exists(in_progress)) << "the second server removed the first one's temporary file";
    // The first server must still store and read after the refusal, not merely keep its files.
    Session session = test::open_session(first);
    EXPECT_TRUE(store_skin_file(session, "Blue", "index.html", Bytes{'o', 'k'}));
    EXPECT_EQ(read_skin_file(session, "Blue", "index.html").value_or(Bytes{}), (Bytes{'o', 'k'}));
}

TEST(DevServerStartup, ListensOnIpv6) {
    test::DevServerOptions options;
    options.extra_args = {"--listen", "[::1]:0"};  // the last --listen wins
    // Optional so that the server can be started inside the try block and still live after it.
    std::optional<test::DevServer> server;
    try {
        server.emplace(test::DevServer::start(options));
    } catch (const std::runtime_error& error) {
        // Only a machine without the IPv6 loopback address skips the test; any other failure to
        // start is thrown on and fails it.
        if (std::string(error.what()).find("Cannot assign") != std::string::npos) GTEST_SKIP() << "no IPv6 here";
        throw;
    }
    auto session = connect("[::1]", server->port());
    ASSERT_TRUE(session) << session.error();
    ASSERT_TRUE(login(*session, server->user(), server->password()));
    EXPECT_TRUE(create_skin(*session, "over-v6"));
    EXPECT_EQ(list_skins(*session).value_or(std::vector<std::string>{}), std::vector<std::string>{"over-v6"});
}

}  // namespace
}  // namespace pelter
