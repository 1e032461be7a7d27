// CPU used by the idle window: the real pelter-gui under Xvfb, left alone for
// SECONDS after it has settled, against a minimal SDL2 + OpenGL window that
// only waits for events (idle_window), under the same Xvfb. The two run
// alternately ROUNDS times; the figures are the medians.
//   usage: pelter-idle-bench [SECONDS [ROUNDS]]   (default 10 3)
// CPU time is the sum of the scheduler's run time of all the program's
// threads (/proc/PID/task/*/sched), so OpenGL's worker threads count too.
#include "figure_line.hpp"
#include "gui/x_display.hpp"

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

struct Sample {
    double program_percent = 0;
    double xvfb_percent = 0;
    double start_up_ms = 0;  // used while settling: shows that the counter counts
};

Sample idle_cpu(const std::string& program, const pelter::test::Xvfb& x, std::chrono::seconds span) {
    const pid_t pid = pelter::test::spawn({program}, {"PATH=/usr/bin:/bin", "HOME=/tmp", "DISPLAY=" + x.display()},
                                          "/dev/null");
    std::this_thread::sleep_for(SETTLE);
    const double program_start = cpu_ms(pid);
    const double xvfb_start = cpu_ms(x.pid());
    std::this_thread::sleep_for(span);
    const double program_used = cpu_ms(pid) - program_start;
    const double xvfb_used = cpu_ms(x.pid()) - xvfb_start;
    pelter::test::close_window(pid);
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
        const pelter::test::Xvfb x;
        if (x.display().empty()) throw std::runtime_error("Xvfb did not start");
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
        pelter::bench::print_figure({.name = "idle pelter-gui under Xvfb, CPU over " + std::to_string(span.count()) +
                                             " s, median of " + std::to_string(rounds),
                                     .unit = "%",
                                     .value = pelter::bench::median(gui),
                                     .baseline = pelter::bench::median(baseline),
                                     .target_on = pelter::bench::TargetOn::Value,
                                     .target = 0.5,
                                     .baseline_name = "a minimal SDL2+OpenGL window waiting for events"});
        std::printf(
            "  (Xvfb itself meanwhile: %.3f %% with pelter-gui, %.3f %% with the minimal window; "
            "start-up before the measured span: %.0f ms and %.0f ms of CPU)\n",
            pelter::bench::median(gui_xvfb), pelter::bench::median(baseline_xvfb), pelter::bench::median(gui_start),
            pelter::bench::median(baseline_start));
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "pelter-idle-bench: %s\n", error.what());
        return 1;
    }
}
