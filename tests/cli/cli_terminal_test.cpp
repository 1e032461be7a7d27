// pelter on a terminal: the password prompt without echo (and never in the
// process arguments), the live progress bar of a deploy, and names that hold
// escape sequences.
#include "support/devserver.hpp"
#include "run_process.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <termios.h>

namespace fs = std::filesystem;

namespace pelter::test {
namespace {

// Runs pelter on a pseudo-terminal and checks what a person at the screen would see. Every test
// has a development server of its own, and with_connection() puts that server's address and user
// in front of the command. The password comes either from the environment or from an answer typed
// at the prompt. start_on_terminal() begins a run, wait_for_output() and send_input() hold the
// dialogue, and finish() gives the exit status, after which process.seen is searched for the
// expected text and control sequences.
class PelterOnTerminal : public ::testing::Test {
protected:
    void SetUp() override {
        DevServerOptions options;
        options.password = "Tty-pw-4Kd8";
        server_.emplace(DevServer::start(options));
    }

    // The options name no password, so a run without QVS_PASSWORD in its environment has to
    // prompt. They come first because the command word opens args.
    std::vector<std::string> with_connection(std::vector<std::string> args) const {
        std::vector<std::string> full = {"--server", server_->host(), "--port", std::to_string(server_->port()),
                                         "--user",   server_->user()};
        full.insert(full.end(), args.begin(), args.end());
        return full;
    }

    // Asks through the master side, which on Linux reports the settings of the terminal the child
    // uses. If the call fails, the zeroed settings read as echo off, but the expectation has then
    // already failed the test.
    bool echo_is_on(const TerminalProcess& process) {
        struct termios settings {};
        EXPECT_EQ(::tcgetattr(process.master, &settings), 0);
        return (settings.c_lflag & ECHO) != 0;
    }

    std::optional<DevServer> server_;
};

TEST_F(PelterOnTerminal, PromptsWithoutEchoAndKeepsThePasswordOutOfTheArguments) {
    // The password comes from the environment here, so nothing prompts; the new skin gives the
    // later listing a name to show.
    ASSERT_EQ(run_pelter(with_connection({"create", "prompted"}), {{"QVS_PASSWORD", server_->password()}}).status, 0);

    TerminalProcess process = start_on_terminal(with_connection({"skins"}));
    ASSERT_TRUE(wait_for_output(process, "Password: ")) << process.seen;
    std::string command_line = command_line_of(process.pid);
    // Proves that the command line was really read while pelter waits at the prompt; an empty
    // string would pass the password check that follows.
    EXPECT_NE(command_line.find("skins"), std::string::npos) << command_line;
    EXPECT_EQ(command_line.find(server_->password()), std::string::npos) << command_line;
    EXPECT_FALSE(echo_is_on(process));

    send_input(process, server_->password() + "\n");
    EXPECT_EQ(finish(process), 0) << process.seen;
    EXPECT_NE(process.seen.find("prompted"), std::string::npos) << process.seen;
    // With echo on, the terminal would have sent the typed password back into this text.
    EXPECT_EQ(process.seen.find(server_->password()), std::string::npos) << process.seen;
}

TEST_F(PelterOnTerminal, AnInterruptedPromptGivesTheEchoBack) {
    TerminalProcess process = start_on_terminal(with_connection({"skins"}));
    ASSERT_TRUE(wait_for_output(process, "Password: ")) << process.seen;
    // Without this check the last one would also pass for a prompt that never turned echo off.
    ASSERT_FALSE(echo_is_on(process));
    send_input(process, "\x03");  // the terminal's interrupt character
    // SIGINT is 2, so this is 130, the status shells report for a process ended by that signal.
    EXPECT_EQ(finish(process), 128 + SIGINT);
    EXPECT_TRUE(echo_is_on(process));
}

TEST_F(PelterOnTerminal, DeployShowsALiveProgressBar) {
    fs::path source = fs::temp_directory_path() / ("pelter-tty-" + std::to_string(::getpid()));
    fs::create_directories(source / "css");
    // The three files hold 13, 7 and 5 bytes, the 25 B of the summary line.
    std::ofstream(source / "index.html") << "<html></html>";
    std::ofstream(source / "css" / "site.css") << "body {}";
    std::ofstream(source / "notes.txt") << "notes";

    TerminalProcess process = start_on_terminal(with_connection({"deploy", "barred", source.string()}),
                                                {{"QVS_PASSWORD", server_->password()}});
    // The directory is removed only after the run has ended, since pelter reads from it, and
    // before the checks.
    int status = finish(process);
    fs::remove_all(source);
    EXPECT_EQ(status, 0) << process.seen;
    // The first file at once, none stored yet; the last count before the
    // next line; those between only when a redraw falls due.
    for (std::string_view text : {"\r[....................] 0/3 ", "] 3/3 ", "\r\x1b[K",
                                  "Done. 3/3 files uploaded (25 B), 0 errors\r\n", "success\r\n"}) {
        EXPECT_NE(process.seen.find(text), std::string::npos) << text << "\n" << process.seen;
    }
    // The bar is gone before the next log line.
    EXPECT_NE(process.seen.find("\r\x1b[KClearing cache...\r\n"), std::string::npos) << process.seen;
}

TEST_F(PelterOnTerminal, NamesHoldingEscapesReachTheTerminalEscaped) {
    fs::path source = fs::temp_directory_path() / ("pelter-tty-names-" + std::to_string(::getpid()));
    fs::create_directories(source);
    std::ofstream(source / "\x1b]0;owned\x07.css") << "a";
    // The literal is split because a hex escape takes every hex digit that follows, and the f and
    // d of the name would be drawn into it. The three bytes are U+202E, which reverses the
    // direction of the text after it.
    std::ofstream(source /
                  "\xe2\x80\xae"
                  "fdp.exe")
        << "b";
    const Environment password = {{"QVS_PASSWORD", server_->password()}};
    TerminalProcess deploy = start_on_terminal(with_connection({"deploy", "named", source.string()}), password);
    const int deployed = finish(deploy);
    fs::remove_all(source);
    EXPECT_EQ(deployed, 0) << deploy.seen;
    TerminalProcess files = start_on_terminal(with_connection({"files", "named"}), password);
    EXPECT_EQ(finish(files), 0) << files.seen;

    // The bar shows the local names, the listing the server's: both escaped.
    EXPECT_NE(deploy.seen.find(R"(\e]0;owned\x07.css)"), std::string::npos) << deploy.seen;
    // The raw literal expects a visible backslash and letters, while the ordinary one after it
    // holds a real tab and line end.
    EXPECT_NE(files.seen.find(R"(\e]0;owned\x07.css)"
                              "\t1\r\n"),
              std::string::npos)
        << files.seen;
    EXPECT_NE(files.seen.find(R"(\u202efdp.exe)"
                              "\t1\r\n"),
              std::string::npos)
        << files.seen;
    for (const std::string& seen : {deploy.seen, files.seen}) {
        // The search is for the escape with its bracket, as the progress bar itself writes an
        // escape to clear the line.
        EXPECT_EQ(seen.find("\x1b]"), std::string::npos) << seen;
        EXPECT_EQ(seen.find('\x07'), std::string::npos) << seen;
        EXPECT_EQ(seen.find("\xe2\x80\xae"), std::string::npos) << seen;
    }
}

// Thousands of files a second pass through a deploy: the bar is drawn a few
// times a second, not once a file, and every log line still comes, in order.
TEST_F(PelterOnTerminal, TheBarIsNotRedrawnForEveryFile) {
    constexpr int files = 400;
    fs::path source = fs::temp_directory_path() / ("pelter-tty-many-" + std::to_string(::getpid()));
    fs::create_directories(source);
    for (int i = 0; i < files; ++i) std::ofstream(source / ("f" + std::to_string(i) + ".css")) << "a";
    TerminalProcess process = start_on_terminal(with_connection({"deploy", "many", source.string()}),
                                                {{"QVS_PASSWORD", server_->password()}});
    int status = finish(process);
    fs::remove_all(source);
    EXPECT_EQ(status, 0) << process.seen;

    std::size_t drawn = 0;
    // A drawn bar starts with a carriage return and a bracket, so counting that pair counts the
    // redraws.
    for (std::size_t at = process.seen.find("\r["); at != std::string::npos; at = process.seen.find("\r[", at + 1))
        ++drawn;
    EXPECT_GE(drawn, 2u) << process.seen;  // the first file and the last
    // Fewer than 100 redraws for 400 files.
    EXPECT_LT(drawn, static_cast<std::size_t>(files / 4)) << process.seen;
    const std::string last = fmt::format("] {}/{} ", files, files);
    std::size_t positions[] = {process.seen.find(last), process.seen.find("\r\x1b[KClearing cache...\r\n"),
                               process.seen.find(fmt::format("Done. {}/{} files uploaded", files, files)),
                               process.seen.find("success\r\n")};
    for (std::size_t i = 0; i < std::size(positions); ++i) {
        // Must come before the comparison: npos is the largest value, so a missing last line would
        // seem to be in order.
        ASSERT_NE(positions[i], std::string::npos) << i << "\n" << process.seen;
        if (i > 0) {
            EXPECT_LT(positions[i - 1], positions[i]) << process.seen;
        }
    }
}

}  // namespace
}  // namespace pelter::test
