// Deploy, re-deploy and pull over a delayed network link, with the real
// `pelter` program against the real qvs-devserver, against `rsync -a` to and
// from an rsync daemon over the same link.
//   usage: pelter-network-bench [--loopback] [FILES [ROUNDS]] [-- PELTER_OPTION...]   (default 5000 5)
// --loopback: both servers on 127.0.0.1 of this machine, no link and no root needed.
// Options after `--` go to every pelter run (`-- --in-flight 1`: one request
// at a time) and are named in the figures.
// The link is the one of scripts/delayed-link.sh (two network namespaces
// joined through a wirefilter that delays each direction): the servers run in
// pelter-far (10.77.0.2), the clients in pelter-near (10.77.0.1). Needs root,
// to enter the namespaces. The link's round trip is measured in the same run
// (TCP connects across it) and printed first.
// Each round: a full deploy into a new skin against rsync into a new folder of
// the daemon's module; a deploy --changed of the unchanged tree into the
// same skin (the first deploy left its record) against rsync of the
// unchanged tree again; a pull of the skin into a new local
// folder against rsync from the module into a new local folder. Pelter and
// rsync alternate step by step; the figures are the medians.
#include "bench_tree.hpp"
#include "figure_line.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* NEAR_NAMESPACE = "/run/netns/pelter-near";
constexpr const char* FAR_NAMESPACE = "/run/netns/pelter-far";
// The servers' address: across the delayed link, or this machine's own with --loopback.
const char* FAR_ADDRESS = "10.77.0.2";
bool on_loopback = false;
constexpr const char* USER = "admin@example.com";
constexpr std::size_t FILE_BYTES = 2048;
constexpr int RTT_SAMPLES = 20;
constexpr std::chrono::seconds STEP_LIMIT{1800};  // one request at a time takes 110 s for 5,000 files

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The calling thread (and every process it starts from now on) enters the
// namespace: servers are started in the far one, clients in the near one.
class Namespaces {
public:
    Namespaces()
        : near_(on_loopback ? -1 : ::open(NEAR_NAMESPACE, O_RDONLY | O_CLOEXEC)),
          far_(on_loopback ? -1 : ::open(FAR_NAMESPACE, O_RDONLY | O_CLOEXEC)) {
        if (on_loopback) return;
        if (near_ < 0 || far_ < 0) fail("the delayed link is down: run `sudo scripts/delayed-link.sh up` first");
    }
    ~Namespaces() {
        if (near_ >= 0) ::close(near_);
        if (far_ >= 0) ::close(far_);
    }
    Namespaces(const Namespaces&) = delete;
    Namespaces& operator=(const Namespaces&) = delete;

    void enter_near() const { enter(near_); }
    void enter_far() const { enter(far_); }

private:
    static void enter(int fd) {
        if (fd < 0) return;  // on loopback: no namespaces
        if (::setns(fd, CLONE_NEWNET) != 0) fail("setns failed (the benchmark needs root)");
    }
    int near_;
    int far_;
};

// A started process; stopped with SIGTERM (then SIGKILL, bounded) when it goes.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(); }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int tries = 0; tries < 100; ++tries) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_;
};

// Starts ARGS with standard output to STDOUT_FD (or /dev/null when -1) and
// standard error appended to LOG.
pid_t spawn(const std::vector<std::string>& args, int stdout_fd, const fs::path& log) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) fail("cannot start " + args[0]);
    return pid;
}

std::string text_of(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs ARGS to its end and returns its wall time; a non-zero exit fails with
// the program's standard error.
double timed_run(const std::vector<std::string>& args, const fs::path& log) {
    ::sync();  // earlier steps' writes must not be flushed during this one
    std::ofstream(log, std::ios::trunc).flush();
    const auto start = Clock::now();
    const pid_t pid = spawn(args, -1, log);
    int status = 0;
    // Bounded: a step that hangs (a broken link) is killed and fails the run.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() - start > STEP_LIMIT) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            fail(args[0] + " " + args.back() + " took longer than " + std::to_string(STEP_LIMIT.count()) + " s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double seconds = seconds_since(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(args[0] + " " + args.back() + " failed: " + text_of(log));
    return seconds;
}

// The first line the process writes to the pipe, within ten seconds.
std::string first_line(int fd) {
    std::string line;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
        if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) fail("no first line from the server");
        char chunk[256];
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0) fail("the server ended before its first line");
        line.append(chunk, static_cast<std::size_t>(got));
    }
    return line.substr(0, line.find('\n'));
}

sockaddr_in far_endpoint(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, FAR_ADDRESS, &address.sin_addr);
    return address;
}

// A port nobody listens on in the far namespace (called there): bound to 0,
// read back, released for the daemon.
std::uint16_t free_far_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = far_endpoint(0);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        fail("cannot find a free port on the far side");
    ::close(fd);
    return ntohs(address.sin_port);
}

// The wall time of one TCP connect to the far side: SYN out, SYN-ACK back.
// Within three seconds, so that a broken link fails the run instead of
// waiting for the kernel's retries.
std::optional<double> connect_seconds(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::nullopt;
    const sockaddr_in address = far_endpoint(port);
    const auto start = Clock::now();
    bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd ready{.fd = fd, .events = POLLOUT, .revents = 0};
        int error = 0;
        socklen_t length = sizeof error;
        connected = ::poll(&ready, 1, 3000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
                    error == 0;
    }
    const double seconds = seconds_since(start);
    ::close(fd);
    if (!connected) return std::nullopt;
    return seconds;
}

// Bounded wait until something accepts on PORT of the far side.
void wait_for_listener(std::uint16_t port, const std::string& what) {
    for (int tries = 0; tries < 100; ++tries) {
        if (connect_seconds(port)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    fail(what + " does not accept connections");
}

std::size_t count_files(const fs::path& root) {
    std::size_t count = 0;
    if (!fs::exists(root)) return 0;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) ++count;
    return count;
}

void expect_files(const fs::path& root, std::size_t files, const std::string& what) {
    const std::size_t count = count_files(root);
    if (count != files) fail(what + " holds " + std::to_string(count) + " files, not " + std::to_string(files));
}

struct Servers {
    std::uint16_t qvs_port = 0;
    std::uint16_t rsync_port = 0;
    fs::path qvs_data;
    fs::path rsync_module;
    std::unique_ptr<Child> qvs;
    std::unique_ptr<Child> rsync;
};

// qvs-devserver and an rsync daemon, both in the far namespace.
Servers start_servers(const Namespaces& spaces, const fs::path& work, const fs::path& password_file) {
    Servers servers;
    servers.qvs_data = work / "qvs-data";
    servers.rsync_module = work / "rsync-module";
    fs::create_directories(servers.rsync_module);
    spaces.enter_far();

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) fail("pipe failed");
    servers.qvs = std::make_unique<Child>(
        spawn({PELTER_DEVSERVER_PATH, "--listen", std::string(FAR_ADDRESS) + ":0", "--data", servers.qvs_data.string(),
               "--account", USER, "--password-file", password_file.string()},
              pipe_fds[1], work / "qvs-devserver.log"));
    ::close(pipe_fds[1]);
    const std::string line = first_line(pipe_fds[0]);
    ::close(pipe_fds[0]);
    const std::size_t colon = line.rfind(':');
    if (line.rfind("listening on ", 0) != 0 || colon == std::string::npos) fail("unexpected first line: " + line);
    servers.qvs_port = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));

    servers.rsync_port = free_far_port();
    const fs::path config = work / "rsyncd.conf";
    std::ofstream(config) << "use chroot = no\n"
                          << "uid = " << ::getuid() << "\ngid = " << ::getgid() << "\n"
                          << "log file = " << (work / "rsyncd.log").string() << "\n"
                          << "[bench]\n  path = " << servers.rsync_module.string() << "\n  read only = no\n";
    servers.rsync = std::make_unique<Child>(
        spawn({"rsync", "--daemon", "--no-detach", "--config=" + config.string(),
               "--address=" + std::string(FAR_ADDRESS), "--port=" + std::to_string(servers.rsync_port)},
              -1, work / "rsyncd.stderr"));
    wait_for_listener(servers.rsync_port, "the rsync daemon");
    spaces.enter_near();
    return servers;
}

// The median wall time of a TCP connect across the link: its round trip.
double measure_round_trip(std::uint16_t port) {
    std::vector<double> samples;
    for (int i = 0; i < RTT_SAMPLES; ++i)
        if (auto seconds = connect_seconds(port)) samples.push_back(*seconds);
    if (samples.empty()) fail("no connection across the link");
    return pelter::bench::median(samples);
}

struct Times {
    std::vector<double> deploy, rsync_push, redeploy, rsync_repush, pull, rsync_pull;
};

// The spread of the rounds: the fastest and the slowest of both sides.
std::string spread(const std::vector<double>& value, const std::vector<double>& baseline) {
    char text[160];
    std::snprintf(text, sizeof text, " (rounds %.3f to %.3f s, baseline %.3f to %.3f s)",
                  *std::ranges::min_element(value), *std::ranges::max_element(value),
                  *std::ranges::min_element(baseline), *std::ranges::max_element(baseline));
    return text;
}

void print_figures(const Times& times, std::size_t files, int rounds, const std::vector<std::string>& options) {
    using pelter::bench::Figure;
    const std::string of = " of " + std::to_string(files) + " files of 2048 B " +
                           (on_loopback ? "on loopback" : "over the delayed link");
    std::string program = "the pelter program";
    for (const std::string& option : options) program += " " + option;
    const std::string median = " (" + program + " to the real qvs-devserver), median of " + std::to_string(rounds);
    // On loopback the client's and the server's work per file is all there is: the target is rsync's pace.
    pelter::bench::print_figure(Figure{.name = "full deploy" + of + median + spread(times.deploy, times.rsync_push),
                                       .unit = "s",
                                       .value = pelter::bench::median(times.deploy),
                                       .baseline = pelter::bench::median(times.rsync_push),
                                       .target = on_loopback ? 1.1 : 1.5,
                                       .baseline_name = "rsync -a to an rsync daemon, into a new folder"});
    pelter::bench::print_figure(Figure{.name = "pull" + of + median + spread(times.pull, times.rsync_pull),
                                       .unit = "s",
                                       .value = pelter::bench::median(times.pull),
                                       .baseline = pelter::bench::median(times.rsync_pull),
                                       .target = 1.5,
                                       .baseline_name = "rsync -a from the rsync daemon into a new local folder"});
    pelter::bench::print_figure(Figure{.name = "re-deploy (deploy --changed) of the unchanged tree" + of + median +
                                               spread(times.redeploy, times.rsync_repush),
                                       .unit = "s",
                                       .value = pelter::bench::median(times.redeploy),
                                       .baseline = pelter::bench::median(times.rsync_repush),
                                       .target = 1.5,
                                       .baseline_name = "rsync -a of the unchanged tree to the daemon again"});
}

// The servers, the rounds and the figures, with every file below WORK.
void measure(const Namespaces& spaces, const fs::path& work, std::size_t files, int rounds,
             const std::vector<std::string>& options) {
    const fs::path source = work / "source";
    pelter::bench::make_source(source, files, FILE_BYTES);
    // The deploys' records go to the work folder, not root's home.
    setenv("XDG_STATE_HOME", (work / "state").c_str(), 1);
    const fs::path password_file = work / "password";
    std::ofstream(password_file) << "bench-secret\n";
    Servers servers = start_servers(spaces, work, password_file);

    const double round_trip = measure_round_trip(servers.qvs_port);
    std::printf("link round trip (TCP connect from pelter-near to pelter-far, median of %d): %.2f ms\n", RTT_SAMPLES,
                round_trip * 1000);
    std::fflush(stdout);

    const std::vector<std::string> pelter = {PELTER_PATH,
                                             "--server",
                                             FAR_ADDRESS,
                                             "--port",
                                             std::to_string(servers.qvs_port),
                                             "--user",
                                             USER,
                                             "--password-file",
                                             password_file.string(),
                                             "--quiet"};
    const auto pelter_with = [&](std::vector<std::string> tail) {
        std::vector<std::string> args = pelter;
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), tail.begin(), tail.end());
        return args;
    };
    const std::string daemon = "rsync://" + std::string(FAR_ADDRESS) + ":" + std::to_string(servers.rsync_port) +
                               "/bench/";
    const fs::path log = work / "client.log";
    Times times;
    for (int round = 0; round < rounds; ++round) {
        const std::string skin = "net-" + std::to_string(round);
        const fs::path stored = servers.qvs_data / "skins" / skin;
        const std::string folder = "copy-" + std::to_string(round) + "/";

        times.deploy.push_back(timed_run(pelter_with({"deploy", skin, source.string()}), log));
        expect_files(stored, files, "the deployed skin");
        times.rsync_push.push_back(timed_run({"rsync", "-a", source.string() + "/", daemon + folder}, log));
        expect_files(servers.rsync_module / folder, files, "the daemon's copy");

        times.redeploy.push_back(timed_run(pelter_with({"deploy", "--changed", skin, source.string()}), log));
        expect_files(stored, files, "the re-deployed skin");
        times.rsync_repush.push_back(timed_run({"rsync", "-a", source.string() + "/", daemon + folder}, log));
        expect_files(servers.rsync_module / folder, files, "the daemon's copy");

        const fs::path pulled = work / ("pulled-" + std::to_string(round));
        times.pull.push_back(timed_run(pelter_with({"pull", skin, pulled.string()}), log));
        expect_files(pulled, files, "the pulled folder");
        const fs::path fetched = work / ("fetched-" + std::to_string(round));
        times.rsync_pull.push_back(timed_run({"rsync", "-a", daemon + folder, fetched.string() + "/"}, log));
        expect_files(fetched, files, "the folder fetched by rsync");

        for (const fs::path& done : {stored, servers.rsync_module / folder, pulled, fetched}) fs::remove_all(done);
    }
    servers.qvs->stop();
    servers.rsync->stop();
    print_figures(times, files, rounds, options);
}

int run(std::size_t files, int rounds, const std::vector<std::string>& options) {
    const Namespaces spaces;
    const auto made = pelter::bench::make_work_dir("pelter-network-bench");
    if (!made) fail(made.error());
    const fs::path& work = *made;
    try {
        measure(spaces, work, files, rounds, options);
    } catch (const std::exception& error) {
        fail(std::string(error.what()) + " (its files and the servers' logs are kept in " + work.string() + ")");
    }
    fs::remove_all(work);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> numbers, options;
    bool in_options = false;
    for (int i = 1; i < argc; ++i) {
        if (!in_options && std::string_view(argv[i]) == "--loopback") {
            on_loopback = true;
            FAR_ADDRESS = "127.0.0.1";
            continue;
        }
        if (!in_options && std::string_view(argv[i]) == "--") in_options = true;
        else (in_options ? options : numbers).emplace_back(argv[i]);
    }
    const std::size_t files = numbers.size() > 0 ? std::strtoul(numbers[0].c_str(), nullptr, 10) : 5000;
    const int rounds = numbers.size() > 1 ? std::atoi(numbers[1].c_str()) : 5;
    if (files == 0 || rounds <= 0 || numbers.size() > 2) {
        std::fputs(
            "usage: pelter-network-bench [--loopback] [FILES [ROUNDS]] [-- PELTER_OPTION...]"
            "   (needs scripts/delayed-link.sh up)\n",
            stderr);
        return 64;
    }
    try {
        return run(files, rounds, options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "pelter-network-bench: %s\n", error.what());
        return 1;
    }
}
