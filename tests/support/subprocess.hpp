// Runs a helper program of the tests, collecting its standard output, with a
// deadline after which it is killed.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace pelter::test {

// The defaults describe a program that could not be started: not in time, no status, signal 0, no
// output. After a kill at the deadline, `signal` normally holds SIGKILL.
struct ProgramResult {
    bool finished_in_time = false;
    std::optional<int> exit_status;  // absent when ended by a signal
    int signal = 0;
    std::string output;
};

inline ProgramResult run_program(const std::vector<std::string>& args, std::chrono::milliseconds deadline) {
    ProgramResult result;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy on standard output lacks close-on-exec, so it survives the exec while both original
    // pipe ends are closed there.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // `argv[0]` must be a path, as posix_spawn does not search PATH.
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // The parent's write end is closed by now; held open, it would keep the read loop from seeing
    // end of file.
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        return result;
    }

    // One end point bounds both reading and waiting for the exit.
    const auto end = std::chrono::steady_clock::now() + deadline;
    bool open = true;
    while (open) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // Also keeps a negative timeout, which means no limit, away from poll.
        if (left.count() <= 0) break;
        pollfd poller{pipe_fds[0], POLLIN, 0};
        const int ready = ::poll(&poller, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buffer[4096];
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n > 0) result.output.append(buffer, static_cast<std::size_t>(n));
        open = n > 0 || (n < 0 && errno == EINTR);
    }
    ::close(pipe_fds[0]);

    int status = 0;
    // A program may close its output and run on, so the exit is polled for separately, every 10
    // ms. After a kill, the blocking waitpid reaps the child and fills `status`.
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            result.finished_in_time = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        ::usleep(10'000);
    }
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

}  // namespace pelter::test
