// pelter deploy, pull, verify and watch against a server that answers one
// command every 300 ms, stopped by SIGINT or SIGTERM once the server has
// carried out the first file's command: each sends nothing more, waits only
// briefly for the answers in flight, prints a summary that tells what the
// server answered, what it left unanswered and what was never sent, never
// clears the cache, and exits with 128 + the signal.
#include "fault_support.hpp"
#include "obfuscate.hpp"
#include "cli/pelter_against.hpp"
#include "stored_words.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pelter::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int FILES = 40;
const std::string SKIN = "stopped";

// The log line part of a cache clear of `skin`.
std::string cache_clear_of(const std::string& skin) {
    const std::string command = reveal(CMD_CLEAR_SKIN_CACHE);
    return " command " + command.substr(0, command.find(' ')) + " skin=\"" + skin + "\"";
}

struct StopCase {
    const char* name;
    std::vector<std::string> command;  // after the connection options; DIR and OUT stand for the folders
    int signal;
    std::vector<std::string> expected;  // parts of what the terminal shows
    // Where the count of files answered shows: the text before it, and what follows it.
    const char* answered_after;
    const char* answered_before;
};

// The number written just before the first `before` that follows `after` in `seen`, if any.
std::optional<unsigned> count_between(const std::string& seen, const std::string& after, const std::string& before) {
    const std::size_t at = seen.find(after);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t end = seen.find(before, at + after.size());
    if (end == std::string::npos) return std::nullopt;
    std::size_t start = end;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(seen[start - 1]))) --start;
    if (start == end) return std::nullopt;
    return static_cast<unsigned>(std::stoul(seen.substr(start, end - start)));
}

class CliStop : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < FILES; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "f%04d.txt", i);
            source.write(name, std::string(100, char('a' + i % 26)));
        }
    }

    // The server holds the skin as the folder has it, and answers slowly.
    DevServer start_server() {
        DevServerOptions options;
        options.import_skins = {{SKIN, source.path()}};
        options.extra_args = {"--fault", "slow-replies:300"};
        return DevServer::start(options);
    }

    std::vector<std::string> arguments(const DevServer& server, const std::vector<std::string>& command) const {
        std::vector<std::string> args = {"--server", server.host(), "--port", std::to_string(server.port()),
                                         "--user",   server.user()};
        for (const std::string& word : command)
            args.push_back(word == "DIR"   ? source.path().string()
                           : word == "OUT" ? (out.path() / "pulled").string()
                                           : word);
        return args;
    }

    TempDir source;
    TempDir out;
};

TEST_F(CliStop, EachTransferStopsOnASignalWithItsSummaryAndStatus) {
    const StopCase cases[] = {
        {"deploy on SIGINT",
         {"deploy", SKIN, "DIR"},
         SIGINT,
         {"Stopped. ", " unconfirmed, ", " not sent, 0 errors; cache not cleared"},
         "stopped: ",
         "/40 files stored ("},
        {"deploy on SIGTERM",
         {"deploy", "--json", SKIN, "DIR"},
         SIGTERM,
         {"\"status\":\"stopped\"", "\"unconfirmed\":", "\"not_sent\":", "\"cache_cleared\":false"},
         "\"uploaded\":",
         ","},
        {"pull on SIGINT",
         {"pull", SKIN, "OUT"},
         SIGINT,
         {"Stopped. ", " unanswered, ", " not read, "},
         "stopped: ",
         "/40 files downloaded, "},
        {"verify on SIGTERM",
         {"verify", SKIN, "DIR"},
         SIGTERM,
         {"; stopped: ", " unanswered, ", " not read"},
         "Comparing 40 files with 'stopped'...",
         "/40 files match"},
        {"watch on SIGINT",
         {"watch", SKIN, "DIR"},
         SIGINT,
         {"; cache not cleared", "Watch stopped"},
         "Stopped. ",
         "/40 files stored ("},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        DevServer server = start_server();
        const std::string state = (out.path() / "state").string();
        TerminalProcess process = start_on_terminal(arguments(server, c.command),
                                                    {{"QVS_PASSWORD", server.password()}, {"XDG_STATE_HOME", state}});
        // The first file's command has been carried out; 39 are still to come, 300 ms apart.
        bool started = false;
        for (int i = 0; i < 400 && !started; ++i) {
            std::this_thread::sleep_for(25ms);
            started = server.log_text().find("f0000.txt") != std::string::npos;
        }
        ASSERT_TRUE(started) << server.log_text();
        ASSERT_EQ(::kill(process.pid, c.signal), 0);
        EXPECT_EQ(finish(process), 128 + c.signal) << process.seen;
        for (const std::string& part : c.expected)
            EXPECT_NE(process.seen.find(part), std::string::npos) << part << " in\n" << process.seen;
        EXPECT_EQ(process.seen.find("error:"), std::string::npos) << process.seen;
        // Most of the files were never answered: the stop did not wait for them.
        std::string summary = process.seen;
        std::erase(summary, '\r');
        const std::optional<unsigned> answered = count_between(summary, c.answered_after, c.answered_before);
        ASSERT_TRUE(answered.has_value()) << process.seen;
        EXPECT_LT(*answered, static_cast<unsigned>(FILES)) << process.seen;
        EXPECT_EQ(server.log_text().find(cache_clear_of(SKIN)), std::string::npos) << server.log_text();
    }
}

}  // namespace
}  // namespace pelter::test
