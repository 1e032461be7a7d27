// Running the real pelter program in tests: on pipes (no controlling
// terminal, so it can never prompt on the developer's terminal) or on a
// pseudo-terminal of its own.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace pelter::test {

struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Environment changes for the child: a value sets the variable, absent unsets it.
// QVS_USER, QVS_PASSWORD, QVS_SERVER and QVS_PORT are always unset unless given here.
using Environment = std::map<std::string, std::optional<std::string>>;

ProcessResult run_pelter(const std::vector<std::string>& args, const Environment& env = {},
                         const std::string& input = {});
// The same for any program: argv[0] is its full path.
ProcessResult run_command(const std::vector<std::string>& argv, const Environment& env = {},
                          const std::string& input = {});

// pelter on a pseudo-terminal that is its controlling terminal (stdin, stdout
// and stderr all on it).
struct TerminalProcess {
    TerminalProcess() = default;
    TerminalProcess(TerminalProcess&& other) noexcept;
    TerminalProcess& operator=(TerminalProcess&&) = delete;
    ~TerminalProcess();  // closes the terminal (a process still running is killed)

    pid_t pid = -1;
    int master = -1;  // stays open after finish, so the terminal can still be examined
    bool finished = false;
    std::string seen;  // everything read from the terminal so far
};

// `as_nobody`: when the test runs as root, the program runs as nobody, for
// whom a file of mode 000 cannot be read.
TerminalProcess start_on_terminal(const std::vector<std::string>& args, const Environment& env = {},
                                  bool as_nobody = false);
// The same for any program: argv[0] is its full path.
TerminalProcess start_command_on_terminal(const std::vector<std::string>& argv, const Environment& env = {},
                                          bool as_nobody = false);
// Reads until `text` has been seen or the time is up; true when seen.
bool wait_for_output(TerminalProcess& process, const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(10));
void send_input(TerminalProcess& process, const std::string& text);
// Reads to the end and gives the exit status.
int finish(TerminalProcess& process);

// /proc/PID/cmdline with the NUL separators turned into blanks.
std::string command_line_of(pid_t pid);

}  // namespace pelter::test
