/*
 * Starts a program as a child process with a controlled environment and collects what it prints,
 * over pipes or on a pseudo-terminal. On pipes a single call spawns the child, feeds its input,
 * drains both outputs and reaps it. On a terminal the caller goes step by step: start, then wait
 * for output and send input as needed, then finish, while TerminalProcess carries the process id,
 * the terminal and the text seen so far. Both ways share the building of the environment and the
 * argument arrays, and the turning of a wait status into one number.
 */
#include "run_process.hpp"

#include <filesystem>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pelter::test {

namespace {

// Every deploy writes its record below XDG_STATE_HOME: unless a test gives
// its own, the records go to a folder of this test process, removed when it
// ends, never to the developer's home.
class TestStateHome {
public:
    TestStateHome()
        : path_(std::filesystem::temp_directory_path() / ("pelter-cli-state-" + std::to_string(::getpid()))) {}
    ~TestStateHome() {
        // The overload with an error code does not throw when removal fails, which matters in a
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string text() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// The defaults are overlaid with the changes, inherited entries of any name in that map are
// dropped, and the names with a value are added. With QVS_PORT=1 inherited and a change to "2",
// the child gets only QVS_PORT=2; with an absent value it gets none.
std::vector<std::string> child_environment(const Environment& changes) {
    // Being static, it is shared by all children of this process and destroyed at normal exit, not
    // after each child.
    static const TestStateHome state_home;
    Environment all{{"QVS_USER", std::nullopt},
                    {"QVS_PASSWORD", std::nullopt},
                    {"QVS_SERVER", std::nullopt},
                    {"QVS_PORT", std::nullopt},
                    {"XDG_STATE_HOME", state_home.text()}};
    for (const auto& [name, value] : changes) all[name] = value;
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        if (!all.contains(text.substr(0, text.find('=')))) result.push_back(text);
    }
    for (const auto& [name, value] : all) {
        if (value) result.push_back(name + "=" + *value);
    }
    return result;
}

// The result points into the strings of `texts`, which must stay alive and unchanged until the
// program has started. The closing null marks the end of the array for exec.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

std::vector<std::string> full_arguments(const std::vector<std::string>& args) {
    std::vector<std::string> argv{PELTER_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// A child that exits with 3 gives 3; one killed by SIGKILL, signal 9, gives 137.
int exit_status(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return -1;
}

// The message comes from errno, so no other call may come between the failing one and this.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

ProcessResult run_pelter(const std::vector<std::string>& args, const Environment& env, const std::string& input) {
    return run_command(full_arguments(args), env, input);
}

ProcessResult run_command(const std::vector<std::string>& argv, const Environment& env, const std::string& input) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of the child, while the copies dup2 makes at
    // 0, 1 and 2 stay open. If the child inherited in[1], it would never see the end of its own
    // input.
    check(::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0, "pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A new session has no controlling terminal, so the child cannot reach the developer's through
    // /dev/tty either.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);

    auto envp = child_environment(env);
    auto arguments = argv;
    auto argv_pointers = pointers(arguments);
    auto envp_pointers = pointers(envp);
    pid_t pid = -1;
    int spawned = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, argv_pointers.data(),
                                envp_pointers.data());
    // The parent then closes its copies of the child's pipe ends; with out[1] or err[1] still open
    // here, the reads below would never reach the end.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in[0]), ::close(out[1]), ::close(err[1]);
    if (spawned != 0) {
        ::close(in[1]), ::close(out[0]), ::close(err[0]);
        // posix_spawn returns its error number instead of setting errno, which is where check
        // looks.
        errno = spawned;
        check(false, "posix_spawn");
    }

    ProcessResult result;
    std::size_t input_sent = 0;
    // Without input the child sees the end of stdin at once. The -1 marks the pipe as closed, and
    // poll skips negative descriptors.
    if (input.empty()) ::close(std::exchange(in[1], -1));
    struct pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_outputs = 2;
    // Both outputs are watched together, so a child that fills one pipe is not stuck while the
    // other is being read. The loop ends when both have closed, not when the child exits.
    while (open_outputs > 0) {
        fds[2].fd = in[1];
        ::poll(fds, 3, 30'000);
        for (int i = 0; i < 2; ++i) {
            // Any event counts, not just POLLIN: a closed pipe may report only POLLHUP, and the
            // read then returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[65536];
            ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_outputs;
            }
        }
        if (in[1] >= 0 && fds[2].revents != 0) {
            ssize_t sent = ::write(in[1], input.data() + input_sent, input.size() - input_sent);
            if (sent > 0) input_sent += static_cast<std::size_t>(sent);
            if (sent < 0 || input_sent == input.size()) ::close(std::exchange(in[1], -1));
        }
    }
    // The child may close its outputs without having taken all its input.
    if (in[1] >= 0) ::close(in[1]);
    int wait_status = 0;
    ::waitpid(pid, &wait_status, 0);
    result.status = exit_status(wait_status);
    return result;
}

TerminalProcess start_on_terminal(const std::vector<std::string>& args, const Environment& env, bool as_nobody) {
    return start_command_on_terminal(full_arguments(args), env, as_nobody);
}

TerminalProcess start_command_on_terminal(const std::vector<std::string>& argv, const Environment& env,
                                          bool as_nobody) {
    // Everything that allocates memory is done before the fork, so the child has only system calls
    // left to make.
    auto arguments = argv;
    auto envp = child_environment(env);
    auto argv_pointers = pointers(arguments);
    auto envp_pointers = pointers(envp);
    struct winsize size {};
    // A fixed size keeps the output independent of the developer's own window.
    size.ws_col = 100;
    size.ws_row = 30;
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    check(pid >= 0, "forkpty");
    // The child must leave through exec or _exit. A normal exit would run the static destructors
    // and delete the state folder the parent still uses. Status 126 means the switch to nobody
    // failed, 127 that the program could not be started.
    if (pid == 0) {
        constexpr uid_t NOBODY = 65534;
        // Groups go first and the user last, because after setuid the process may no longer change
        // its groups.
        if (as_nobody && ::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0))
            ::_exit(126);
        ::execve(arguments[0].c_str(), argv_pointers.data(), envp_pointers.data());
        ::_exit(127);
    }
    TerminalProcess process;
    process.pid = pid;
    process.master = master;
    return process;
}

namespace {
// Reads what is there within `timeout`; false at the end of the output.
bool read_some(TerminalProcess& process, int timeout_ms) {
    struct pollfd fd {
        process.master, POLLIN, 0
    };
    // A timeout also gives true, as silence is not the end; the callers keep their own deadlines.
    if (::poll(&fd, 1, timeout_ms) <= 0) return true;
    char buffer[4096];
    ssize_t got = ::read(process.master, buffer, sizeof buffer);
    if (got <= 0) return false;  // EIO once the child has closed the terminal
    process.seen.append(buffer, static_cast<std::size_t>(got));
    return true;
}
}  // namespace

bool wait_for_output(TerminalProcess& process, const std::string& text, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The search covers everything seen since the start, so text printed before this call matches
    // at once.
    while (process.seen.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!read_some(process, 50)) return process.seen.find(text) != std::string::npos;
    }
    return true;
}

void send_input(TerminalProcess& process, const std::string& text) {
    check(::write(process.master, text.data(), text.size()) == static_cast<ssize_t>(text.size()), "write");
}

int finish(TerminalProcess& process) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool open = true;
    while (open && std::chrono::steady_clock::now() < deadline) open = read_some(process, 100);
    // A child that still holds the terminal after 30 seconds is killed, so that the wait below can
    // return; the status is then 137.
    if (open) ::kill(process.pid, SIGKILL);
    int wait_status = 0;
    ::waitpid(process.pid, &wait_status, 0);
    // Once reaped, the id may be given to another process, so the destructor must not signal it.
    process.finished = true;
    return exit_status(wait_status);
}

// The source is left with -1 for both, so its destructor neither kills the child nor closes the
// terminal.
TerminalProcess::TerminalProcess(TerminalProcess&& other) noexcept
    : pid(std::exchange(other.pid, -1)), master(std::exchange(other.master, -1)), finished(other.finished),
      seen(std::move(other.seen)) {}

TerminalProcess::~TerminalProcess() {
    // The test for a positive id is essential: kill with -1 would signal every process the user
    // may signal.
    if (pid > 0 && !finished) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    if (master >= 0) ::close(master);
}

// Each argument ends with a NUL, so the text ends with a blank. A process that no longer exists
// gives an empty string.
std::string command_line_of(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    for (char& c : text) {
        if (c == '\0') c = ' ';
    }
    return text;
}

}  // namespace pelter::test
