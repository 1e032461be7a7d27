// Processes on the two sides of the delayed link of scripts/delayed-link.sh
// (two network namespaces joined by three paths, each through a wirefilter
// of its own that delays each direction): servers are started in pelter-far
// (10.77.K.2 at the far end of path K), clients in pelter-near (10.77.K.1).
// Entering them needs root. On loopback both sides are this machine's
// 127.0.0.1 and nothing is entered.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelter::bench {

using Clock = std::chrono::steady_clock;

// The link's paths: several servers behind the link each get a path of
// their own, as servers in different places would.
inline constexpr std::size_t LINK_PATHS = 3;

[[noreturn]] void fail(const std::string& message);
double seconds_since(Clock::time_point start);

// The calling thread (and every process or thread it starts from then on)
// enters a side: a network namespace is a property of each thread.
class Namespaces {
public:
    explicit Namespaces(bool loopback);
    ~Namespaces();
    Namespaces(const Namespaces&) = delete;
    Namespaces& operator=(const Namespaces&) = delete;

    bool loopback() const { return near_ < 0; }
    // Where a server listens: at the far end of path PATH (of LINK_PATHS,
    // counted round), or 127.0.0.1 on loopback.
    const char* far_address(std::size_t path = 0) const;
    void enter_near() const { enter(near_); }
    void enter_far() const { enter(far_); }

private:
    static void enter(int fd);
    int near_ = -1;
    int far_ = -1;
};

// A started process; stopped with SIGTERM (then SIGKILL, bounded) when it goes.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(); }
    pid_t pid() const { return pid_; }
    void stop();

private:
    pid_t pid_;
};

// Starts ARGS with standard output to STDOUT_FD (or /dev/null when -1) and
// standard error appended to LOG.
pid_t spawn(const std::vector<std::string>& args, int stdout_fd, const std::filesystem::path& log);

std::string text_of(const std::filesystem::path& path);

// What a program run to its end took: its wall time and its own peak
// resident size (ru_maxrss of the process, not of any it started).
struct Run {
    double seconds = 0;
    double peak_mib = 0;
};

// Runs ARGS to its end; a non-zero exit, or a run past the step limit, fails
// with the program's standard error.
Run timed_run(const std::vector<std::string>& args, const std::filesystem::path& log);

// The first line the process writes to the pipe, within ten seconds.
std::string first_line(int fd);

// A port nobody listens on at ADDRESS (called on that side): bound to 0,
// read back, released for the server about to be started.
std::uint16_t free_port(const char* address);

// A socket listening at ADDRESS on a port of its own (on the calling
// thread's side of the link), and that port.
struct Listener {
    int fd = -1;
    std::uint16_t port = 0;
};
Listener listen_on(const char* address);

// A blocking TCP connection to ADDRESS:PORT, or -1.
int connect_to(const char* address, std::uint16_t port);

// The wall time of one TCP connect to ADDRESS:PORT, SYN out and SYN-ACK
// back, or nothing if it fails or takes over three seconds.
std::optional<double> connect_seconds(const char* address, std::uint16_t port);

// Bounded wait until something accepts on ADDRESS:PORT.
void wait_for_listener(const char* address, std::uint16_t port, const std::string& what);

// The median wall time of a TCP connect to ADDRESS:PORT: the link's round trip.
double measure_round_trip(const char* address, std::uint16_t port);

// Prints that round trip, the first line of every figure over the link.
void print_round_trip(const Namespaces& spaces, const char* address, std::uint16_t port);

std::size_t count_files(const std::filesystem::path& root);
void expect_files(const std::filesystem::path& root, std::size_t files, const std::string& what);

}  // namespace pelter::bench
