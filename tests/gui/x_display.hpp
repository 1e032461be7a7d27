// Running programs for the window tests: a process with a given environment
// and its standard error in a file, waiting for its end, an Xvfb display of
// the test's own, and comparing screenshots of it.
#pragma once

#include "support/temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace pelter::test {

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Starts argv with exactly env as its environment and stderr into a file.
// In sanitizer builds, the leak check stays off in the window program: Mesa's
// driver, SDL and libdbus leave allocations behind at exit, in libraries
// whose frames cannot even be unwound. The drawing code is leak-checked by
// the headless tests.
inline const std::string LSAN = "ASAN_OPTIONS=detect_leaks=0";

// Without an XDG_CONFIG_HOME of the test's own, each program gets a fresh
// empty one: the window remembers its form there, and one test's window
// must not start with what another's left.
inline std::string fresh_config_home() {
    static std::vector<std::unique_ptr<TempDir>> homes;  // removed as the test program ends
    return "XDG_CONFIG_HOME=" + homes.emplace_back(std::make_unique<TempDir>())->path().string();
}

inline pid_t spawn(const std::vector<std::string>& argv, std::vector<std::string> env,
                   const std::filesystem::path& err_file, int keep_fd = -1) {
    env.push_back(LSAN);
    if (std::ranges::none_of(env, [](const std::string& e) { return e.starts_with("XDG_CONFIG_HOME="); }))
        env.push_back(fresh_config_home());
    const pid_t pid = fork();
    if (pid == 0) {
        const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, 2);
        const int null = ::open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        if (keep_fd >= 0) dup2(keep_fd, 3);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    return pid;
}

inline std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

// Whether a process runs (a zombie does not: it waits only for its reaper).
inline bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Asks the window to close (SDL turns SIGTERM into a quit request) and waits
// up to 10 s for its exit status; a window that does not end is killed and
// gives none.
inline std::optional<int> close_window(pid_t pid) {
    kill(pid, SIGTERM);
    const std::optional<int> status = wait_exit(pid, std::chrono::seconds(10));
    if (!status) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return status;
}

// An X server of the test's own, on a free display number. It must not reset
// when its last client goes (an X server's default): the tests' xdotool and
// import calls come and go, and a window connecting during such a reset is
// refused ("x11 not available").
class Xvfb {
public:
    Xvfb() {
        int fds[2];
        if (pipe(fds) != 0) return;
        log_ = std::filesystem::temp_directory_path() / ("pelter-xvfb-" + std::to_string(getpid()) + ".log");
        pid_ = spawn(
            {"/usr/bin/Xvfb", "-displayfd", "3", "-noreset", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
            {"PATH=/usr/bin:/bin"}, log_, fds[1]);
        close(fds[1]);
        std::string number;
        char c = 0;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
        close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~Xvfb() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        std::filesystem::remove(log_);
    }
    const std::string& display() const { return display_; }
    pid_t pid() const { return pid_; }

    // Runs a command (fixed words of the test only) on this display.
    std::string run(const std::string& command, bool with_errors = false) const {
        const std::string line = "DISPLAY=" + display_ + " " + command + (with_errors ? " 2>&1" : " 2>/dev/null");
        FILE* pipe = popen(line.c_str(), "r");
        if (pipe == nullptr) return {};
        std::string out;
        char buffer[4096];
        while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
        pclose(pipe);
        return out;
    }

private:
    pid_t pid_ = -1;
    std::string display_;
    std::filesystem::path log_;
};

// The count of pixels that differ between two images in a region.
inline long differing_pixels(const Xvfb& x, const std::filesystem::path& a, const std::filesystem::path& b,
                             const std::string& crop) {
    const std::string out = x.run("compare -metric AE \\( '" + a.string() + "' -crop " + crop + " \\) \\( '" +
                                      b.string() + "' -crop " + crop + " \\) null:",
                                  true);
    try {
        return static_cast<long>(std::stod(out));
    } catch (...) {
        return -1;
    }
}

}  // namespace pelter::test
