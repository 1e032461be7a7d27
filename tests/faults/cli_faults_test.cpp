// The pelter program against a server that breaks: a failure exits with 1
// and the client's error after "error: ", a deploy with a refused file exits
// with 2 and never says success, and the password is never printed.
#include "fault_support.hpp"
#include "cli/run_process.hpp"
#include "support/scripted_peer.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace pelter::test {
namespace {

struct CliCase {
    std::vector<std::string> faults;
    std::vector<std::string> command;  // after the connection options; DIR stands for a folder
    int status;
    std::string out;
    std::vector<std::string> err_lines;  // lines the standard error must hold
};

TEST(CliFaults, FailuresExit1AndPartialDeploysExit2WithTheErrorShown) {
    const TempDir dir;
    dir.write("source/index.html", std::string(100 * 1024, 'i'));
    dir.write("source/css/site.css", "body {}\n");
    const std::string source = (dir.path() / "source").string();
    const std::string pulled = (dir.path() / "pulled").string();
    const std::string not_utf8 = "error: " + error_text(NOT_UTF8);
    const auto regular = [](const auto& entry) { return entry.is_regular_file(); };
    const std::string sample_files = std::to_string(
        std::ranges::count_if(std::filesystem::recursive_directory_iterator(sample_skin_dir()), regular));
    const CliCase cases[] = {
        {{"refuse-file:css/site.css"},
         {"deploy", "blue", source},
         2,
         "completed with 1 errors\n",
         {"FAIL css/site.css: server error: file refused", "Done. 1/2 files uploaded (100.0 KiB), 1 errors"}},
        {{"close-at-login"},
         {"deploy", "blue", source},
         1,
         "",
         {"Connecting to {address}...", "error: connection closed"}},
        {{"close-at-command:clear-cache"},
         {"deploy", "blue", source},
         1,
         "",
         {"Clearing cache...", "error: connection closed"}},
        {{"close-at-command:create-skin"}, {"create", "blue"}, 1, "", {"error: connection closed"}},
        {{"garbage:3"}, {"clear-cache", "quorl-blue"}, 1, "", {not_utf8}},
        {{"close-at-login"}, {"skins"}, 1, "", {"error: connection closed"}},
        {{"partial-frame:3"}, {"files", "quorl-blue"}, 1, "", {"error: connection closed"}},
        {{"garbage:3"}, {"cat", "quorl-blue", "index.html"}, 1, "", {not_utf8}},
        {{"close-at-command:list-domains"}, {"defaults"}, 1, "", {"error: connection closed"}},
        // A pull, like a deploy, goes on with the next file and counts every one as failed.
        {{"close-at-command:read-file"},
         {"pull", "quorl-blue", pulled},
         2,
         "",
         {"Done. 0/" + sample_files + " files downloaded (0 B), " + sample_files + " errors"}},
        {{"split-replies"}, {"skins"}, 0, "quorl-blue\n", {}},
        // A frame that would not end, or a file bigger than the client takes, stops at the limit.
        {{"huge-frame:1"}, {"--max-reply", "64K", "skins"}, 1, "", {"error: read: reply larger than 65536 bytes"}},
        {{"huge-reply:2"},
         {"cat", "quorl-blue", "index.html", "--max-reply=1M"},
         1,
         "",
         {"error: read: reply larger than 1048576 bytes"}},
    };
    for (const CliCase& c : cases) {
        SCOPED_TRACE(c.faults.front() + " / " + c.command.front());
        DevServer server = start_faulty_server(c.faults);
        std::vector<std::string> args = {"--server", server.host(), "--port", std::to_string(server.port()),
                                         "--user",   server.user()};
        args.insert(args.end(), c.command.begin(), c.command.end());
        const ProcessResult run = run_pelter(args, {{"QVS_PASSWORD", server.password()}});
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.out, c.out) << run.err;
        const std::string address = server.host() + ":" + std::to_string(server.port());
        for (std::string line : c.err_lines) {
            if (auto at = line.find("{address}"); at != std::string::npos) line.replace(at, 9, address);
            EXPECT_NE(("\n" + run.err).find("\n" + line + "\n"), std::string::npos) << line << "\n" << run.err;
        }
        EXPECT_EQ(run.out.find(server.password()), std::string::npos);
        EXPECT_EQ(run.err.find(server.password()), std::string::npos);
    }
}

// A server that turns the connection away answers before it closes; pelter
// shows that answer, not the write or read that found the connection gone.
TEST(CliFaults, ARefusedConnectionShowsTheServersReason) {
    DevServerOptions options;
    options.extra_args = {"--max-connections", "1"};
    DevServer server = DevServer::start(options);
    const Session holder = open_session(server);
    for (const char* command : {"skins", "defaults"}) {
        const ProcessResult run = run_pelter(
            {"--port", std::to_string(server.port()), "--user", server.user(), command},
            {{"QVS_PASSWORD", server.password()}});
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find("error: server error: too many connections\n"), std::string::npos) << run.err;
    }
}

// A server that answers the opening with more than a login needs (here a
// message that never ends) ends the run at 16 KiB, before the login: the
// password never leaves pelter.
TEST(CliFaults, AnAnswerOverTheLoginsLimitEndsTheRunBeforeThePasswordIsSent) {
    PeerAnswer endless{{}, false, 0ms};
    for (int i = 0; i < 64; ++i) endless.pieces.push_back(std::string(1 << 20, 'e'));
    ScriptedPeer peer(ScriptedPeer::in_order({endless}));
    ASSERT_TRUE(peer.ok());
    const ProcessResult run = run_pelter({"--server", peer.host(), "--port", std::to_string(peer.port()), "skins"},
                                         {{"QVS_PASSWORD", "pw-Secret-9"}});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("error: read: reply larger than 16384 bytes\n"), std::string::npos) << run.err;
    ASSERT_TRUE(peer.wait_closed(1));
    const std::vector<std::string> requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u) << "only the opening";
    EXPECT_EQ(requests.front().find("pw-Secret-9"), std::string::npos);
}

}  // namespace
}  // namespace pelter::test
