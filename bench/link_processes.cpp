/*
 * Runs and times programs and TCP connections on either side of a network link, for the
 * benchmarks. A Namespaces object holds one descriptor per side; entering a side moves the calling
 * thread, and the sockets and processes it makes afterwards belong there. Programs start through
 * spawn, and are then either kept in a Child that stops them or run to their end by timed_run.
 * Most failures throw through fail, while connect_to and connect_seconds hand a failed connection
 * back to the caller.
 */
#include "link_processes.hpp"

#include "figure_line.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// Passed on by spawn, so a variable set with setenv before a start reaches the started program.
extern char** environ;

namespace pelter::bench {

namespace fs = std::filesystem;

namespace {

constexpr const char* NEAR_NAMESPACE = "/run/netns/pelter-near";
constexpr const char* FAR_NAMESPACE = "/run/netns/pelter-far";
constexpr int RTT_SAMPLES = 20;
constexpr std::chrono::seconds STEP_LIMIT{1800};  // one request at a time takes 110 s for 5,000 files

// ADDRESS must be a dotted IPv4 literal, as no name is looked up. PORT is in host byte order; 0
// lets bind choose one.
sockaddr_in endpoint(const char* address, std::uint16_t port) {
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &endpoint.sin_addr);
    return endpoint;
}

}  // namespace

void fail(const std::string& message) { throw std::runtime_error(message); }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// On loopback both descriptors stay -1, which loopback() and enter() take to mean that there is
// nothing to enter. O_CLOEXEC keeps them out of the programs started later.
Namespaces::Namespaces(bool loopback) {
    if (loopback) return;
    near_ = ::open(NEAR_NAMESPACE, O_RDONLY | O_CLOEXEC);
    far_ = ::open(FAR_NAMESPACE, O_RDONLY | O_CLOEXEC);
    if (near_ < 0 || far_ < 0) fail("the delayed link is down: run `sudo scripts/delayed-link.sh up` first");
}

// Paths count round: path 4 gives 4 % 3 = 1, so 10.77.1.2.
const char* Namespaces::far_address(std::size_t path) const {
    static constexpr const char* FAR_ADDRESSES[LINK_PATHS] = {"10.77.0.2", "10.77.1.2", "10.77.2.2"};
    return loopback() ? "127.0.0.1" : FAR_ADDRESSES[path % LINK_PATHS];
}

// Closing the descriptors moves no thread back: each stays in the side it entered last.
Namespaces::~Namespaces() {
    if (near_ >= 0) ::close(near_);
    if (far_ >= 0) ::close(far_);
}

// CLONE_NEWNET makes setns refuse a descriptor of any other kind of namespace.
void Namespaces::enter(int fd) {
    if (fd < 0) return;  // on loopback: no namespaces
    if (::setns(fd, CLONE_NEWNET) != 0) fail("setns failed (the benchmark needs root)");
}

// Polls for about 5 s (100 tries, 50 ms apart) after SIGTERM before it kills. Setting pid_ to -1
// once the process is reaped makes a second call do nothing, so the destructor may follow an
// explicit stop(), and a reused pid is not signalled.
void Child::stop() {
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

// ARGS must not be empty. A program name without a slash, such as "rsync", is looked up in PATH.
// The pointers in argv borrow from ARGS and are needed only until posix_spawnp returns.
pid_t spawn(const std::vector<std::string>& args, int stdout_fd, const fs::path& log) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The duplicate on descriptor 1 does not inherit close-on-exec, so a pipe end opened with
    // O_CLOEXEC reaches the child as its standard output only.
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = 0;
    // The error comes back as the return value, not in errno.
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) fail("cannot start " + args[0]);
    return pid;
}

// A file that is missing or empty gives an empty string, so this can be used while reporting
// another failure.
std::string text_of(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The time includes starting the process. The end is noticed by polling every millisecond, which
// sets how fine the figure can be. wait4 is used because it returns the resource usage of this one
// child.
Run timed_run(const std::vector<std::string>& args, const fs::path& log) {
    ::sync();  // earlier steps' writes must not be flushed during this one
    // spawn appends to the log, so it is emptied first: a failure message then quotes this run
    // alone.
    std::ofstream(log, std::ios::trunc).flush();
    const auto start = Clock::now();
    const pid_t pid = spawn(args, -1, log);
    int status = 0;
    rusage usage{};
    // Bounded: a step that hangs (a broken link) is killed and fails the run.
    while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
        if (Clock::now() - start > STEP_LIMIT) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            fail(args[0] + " " + args.back() + " took longer than " + std::to_string(STEP_LIMIT.count()) + " s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double seconds = seconds_since(start);
    // A program ended by a signal has no exit status, so WIFEXITED is tested first; both cases
    // fail the run.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(args[0] + " " + args.back() + " failed: " + text_of(log));
    return Run{.seconds = seconds, .peak_mib = static_cast<double>(usage.ru_maxrss) / 1024};  // ru_maxrss is in KiB
}

// Reads in chunks, so whatever follows the newline in the last chunk is dropped: use it once per
// pipe. The deadline covers the whole line, and the time left is worked out anew before each poll,
// so output that trickles in does not extend it.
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

// Binding to port 0 makes the kernel choose, and getsockname tells which port it took. The socket
// never listens or connects, so closing it leaves no connection state on the port.
std::uint16_t free_port(const char* address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in bound = endpoint(address, 0);
    socklen_t length = sizeof bound;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        fail("cannot find a free port on the far side");
    ::close(fd);
    return ntohs(bound.sin_port);
}

// The caller owns the descriptor and closes it. Up to about four connections can queue before they
// are accepted.
Listener listen_on(const char* address) {
    Listener listener{.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), .port = 0};
    sockaddr_in bound = endpoint(address, 0);
    socklen_t length = sizeof bound;
    if (listener.fd < 0 || ::bind(listener.fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
        ::listen(listener.fd, 4) != 0 || ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        fail(std::string("cannot listen on ") + address);
    listener.port = ntohs(bound.sin_port);
    return listener;
}

// The caller closes the returned descriptor; after a failure there is nothing to close.
int connect_to(const char* address, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in far = endpoint(address, port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&far), sizeof far) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// The socket is non-blocking so that poll, not the kernel's much longer connect timeout, bounds
// the wait.
std::optional<double> connect_seconds(const char* address, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::nullopt;
    const sockaddr_in far = endpoint(address, port);
    const auto start = Clock::now();
    bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&far), sizeof far) == 0;
    // A connect under way makes the socket writable when it succeeds and also when it fails, so
    // SO_ERROR has to tell the two apart.
    if (!connected && errno == EINPROGRESS) {
        pollfd ready{.fd = fd, .events = POLLOUT, .revents = 0};
        int error = 0;
        socklen_t length = sizeof error;
        connected = ::poll(&ready, 1, 3000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
                    error == 0;
    }
    // Taken before the close, so that the teardown is not counted.
    const double seconds = seconds_since(start);
    ::close(fd);
    if (!connected) return std::nullopt;
    return seconds;
}

// A refused connect returns at once, so 100 tries take about 10 s; where nothing answers, each try
// may use its full 3 s, about 310 s in all. The test is whether a time came back, not its value.
void wait_for_listener(const char* address, std::uint16_t port, const std::string& what) {
    for (int tries = 0; tries < 100; ++tries) {
        if (connect_seconds(address, port)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    fail(what + " does not accept connections");
}

// Failed connects are left out of the median; only when all of them fail is the link reported as
// down.
double measure_round_trip(const char* address, std::uint16_t port) {
    std::vector<double> samples;
    for (int i = 0; i < RTT_SAMPLES; ++i)
        if (auto seconds = connect_seconds(address, port)) samples.push_back(*seconds);
    if (samples.empty()) fail("no connection across the link");
    return median(samples);
}

// Seconds are turned into milliseconds for print: 0.0501 s shows as 50.10 ms.
void print_round_trip(const Namespaces& spaces, const char* address, std::uint16_t port) {
    const double round_trip = measure_round_trip(address, port);
    const std::string path = spaces.loopback() ? std::string("on loopback")
                                               : "from pelter-near to " + std::string(address) + " in pelter-far";
    std::printf("link round trip (TCP connect %s, median of %d): %.2f ms\n", path.c_str(), RTT_SAMPLES,
                round_trip * 1000);
    std::fflush(stdout);
}

// A missing root counts as 0 files, so expect_files reports a wrong count instead of a filesystem
// error. Folders are walked but not counted.
std::size_t count_files(const fs::path& root) {
    std::size_t count = 0;
    if (!fs::exists(root)) return 0;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) ++count;
    return count;
}

// The count must match exactly: files left over from an earlier step fail it just as missing ones
// do.
void expect_files(const fs::path& root, std::size_t files, const std::string& what) {
    const std::size_t count = count_files(root);
    if (count != files) fail(what + " holds " + std::to_string(count) + " files, not " + std::to_string(files));
}

}  // namespace pelter::bench
