// CPU used by the idle window: the real pelter-gui under Xvfb, left alone for
// SECONDS after it has settled, against a minimal SDL2 + OpenGL window that
// only waits for events (idle_window), under the same Xvfb. The two run
// alternately ROUNDS times; the figures are the medians.
//   usage: pelter-idle-bench [SECONDS [ROUNDS]]   (default 10 3)
// CPU time is the sum of the scheduler's run time of all the program's
// threads (/proc/PID/task/*/sched), so OpenGL's worker threads count too.
#include "figure_line.hpp"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto SETTLE = 3s;

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int keep_fd = -1) {
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (keep_fd >= 0) posix_spawn_file_actions_adddup2(&actions, keep_fd, keep_fd);  // clears close-on-exec
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) throw std::runtime_error("cannot start " + args[0]);
    return pid;
}

void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

// Milliseconds on a CPU so far, over all threads of `pid`.
double cpu_ms(pid_t pid) {
    double total = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream sched(task.path() / "sched");
        for (std::string line; std::getline(sched, line);) {
            if (!line.starts_with("se.sum_exec_runtime")) continue;
            total += std::atof(line.substr(line.find(':') + 1).c_str());
            break;
        }
    }
    if (ec) throw std::runtime_error("process " + std::to_string(pid) + " is gone");
    return total;
}

struct Xvfb {
    pid_t pid = -1;
    std::string display;
};

Xvfb start_xvfb() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    Xvfb x;
    x.pid = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                  {"PATH=/usr/bin:/bin"}, fds[1]);
    ::close(fds[1]);
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') x.display += c;
    ::close(fds[0]);
    if (x.display.empty()) throw std::runtime_error("Xvfb did not start");
    x.display = ":" + x.display;
    return x;
}

struct Sample {
    double program_percent = 0;
    double xvfb_percent = 0;
    double start_up_ms = 0;  // used while settling: shows that the counter counts
};

Sample idle_cpu(const std::string& program, const Xvfb& x, std::chrono::seconds span) {
    const pid_t pid = spawn({program}, {"PATH=/usr/bin:/bin", "HOME=/tmp", "DISPLAY=" + x.display});
    std::this_thread::sleep_for(SETTLE);
    const double program_start = cpu_ms(pid);
    const double xvfb_start = cpu_ms(x.pid);
    std::this_thread::sleep_for(span);
    const double program_used = cpu_ms(pid) - program_start;
    const double xvfb_used = cpu_ms(x.pid) - xvfb_start;
    stop(pid);
    const double span_ms = std::chrono::duration<double, std::milli>(span).count();
    return {100 * program_used / span_ms, 100 * xvfb_used / span_ms, program_start};
}

}  // namespace

int main(int argc, char** argv) {
    const std::chrono::seconds span(argc > 1 ? std::atoi(argv[1]) : 10);
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (span.count() <= 0 || rounds <= 0) {
        std::fputs("usage: pelter-idle-bench [SECONDS [ROUNDS]]\n", stderr);
        return 64;
    }
    try {
        const Xvfb x = start_xvfb();
        std::vector<double> gui, baseline, gui_xvfb, baseline_xvfb, gui_start, baseline_start;
        for (int round = 0; round < rounds; ++round) {
            const Sample base = idle_cpu(IDLE_WINDOW_PATH, x, span);
            const Sample window = idle_cpu(PELTER_GUI_PATH, x, span);
            baseline.push_back(base.program_percent);
            baseline_xvfb.push_back(base.xvfb_percent);
            gui.push_back(window.program_percent);
            gui_xvfb.push_back(window.xvfb_percent);
            baseline_start.push_back(base.start_up_ms);
            gui_start.push_back(window.start_up_ms);
        }
        stop(x.pid);
        pelter::bench::print_figure({.name = "idle pelter-gui under Xvfb, CPU over " + std::to_string(span.count()) +
                                             " s, median of " + std::to_string(rounds),
                                     .unit = "%",
                                     .value = pelter::bench::median(gui),
                                     .baseline = pelter::bench::median(baseline),
                                     .target_on = pelter::bench::TargetOn::Value,
                                     .target = 0.5,
                                     .baseline_name = "a minimal SDL2+OpenGL window waiting for events"});
        std::printf("  (Xvfb itself meanwhile: %.3f %% with pelter-gui, %.3f %% with the minimal window; "
                    "start-up before the measured span: %.0f ms and %.0f ms of CPU)\n",
                    pelter::bench::median(gui_xvfb), pelter::bench::median(baseline_xvfb),
                    pelter::bench::median(gui_start), pelter::bench::median(baseline_start));
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "pelter-idle-bench: %s\n", error.what());
        return 1;
    }
}
