/*
 * Runs the server binary as a child process and ties its life to a movable object. Starting it
 * creates a temporary folder, puts the password in a file there, forks, and reads the start lines
 * from the child's standard output to learn which ports the system chose; standard error goes to a
 * log file. The bound ports are written back into the argument list, so a restart comes up at the
 * same address. Clean-up stops the process before deleting the folder.
 */
#include "devserver.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace pelter::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto START_TIMEOUT = 20s;
constexpr auto STOP_TIMEOUT = 10s;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("devserver: " + what); }

fs::path make_temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "qvs-devserver-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) fail("mkdtemp: " + std::string(std::strerror(errno)));
    return pattern;
}

void write_secret(const fs::path& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot write " + path.string());
    const std::string line = text + "\n";
    const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    if (!ok) fail("cannot write " + path.string());
}

// One line from the pipe, waiting at most until `deadline`.
std::string read_line(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string line;
    while (true) {
        // The time left is worked out anew in each round, so interrupted polls cannot stretch the
        // limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left <= 0ms) fail("no start line within the time limit");
        pollfd waiting{fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        // Reading one byte at a time leaves whatever follows the newline in the pipe; with the
        // HTTP preview on, a second call must find its own line there.
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("the server ended before its start line (" + line + ")");
        if (c == '\n') return line;
        line += c;
    }
}

std::uint16_t port_of(const std::string& line, const std::string& prefix) {
    if (!line.starts_with(prefix)) fail("unexpected start line: " + line);
    const std::size_t colon = line.rfind(':');
    const int port = std::atoi(line.c_str() + colon + 1);
    if (colon == std::string::npos || port <= 0 || port > 65535) fail("no port in: " + line);
    return static_cast<std::uint16_t>(port);
}

// The value of --listen must stay at index 2, because start() overwrites args_[2] with the bound
// address.
std::vector<std::string> server_args(const DevServerOptions& options, const fs::path& data,
                                     const fs::path& password_file) {
    std::vector<std::string> args = {PELTER_DEVSERVER_PATH, "--listen",  "127.0.0.1:0", "--data",
                                     data.string(),         "--account", options.user,  "--password-file",
                                     password_file.string()};
    for (const std::string& domain : options.domains) args.insert(args.end(), {"--domain", domain});
    if (options.chatter) args.push_back("--chatter");
    if (options.http) args.insert(args.end(), {"--http", "127.0.0.1:0"});
    for (const auto& [name, dir] : options.import_skins)
        args.insert(args.end(), {"--import-skin", name + "=" + dir.string()});
    args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
    return args;
}

// The argument array borrows the strings of args and is built before the fork, so the child
// allocates nothing before execv. dup2 makes copies without the close-on-exec flag: the server
// keeps its standard output and error while the O_CLOEXEC originals vanish at the exec. If execv
// fails, _exit skips the parent's exit handlers.
pid_t spawn(const std::vector<std::string>& args, int stdout_fd, const fs::path& log_path) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log_fd < 0) fail("cannot create " + log_path.string());
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(stdout_fd, STDOUT_FILENO);
        ::dup2(log_fd, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(log_fd);
    if (pid < 0) fail("fork: " + std::string(std::strerror(errno)));
    return pid;
}

}  // namespace

DevServer DevServer::start(DevServerOptions options) {
    DevServer server;
    server.user_ = options.user;
    server.password_ = options.password;
    server.temp_dir_ = make_temp_dir();
    server.data_dir_ = server.temp_dir_ / "data";
    server.log_path_ = server.temp_dir_ / "server.log";
    const fs::path password_file = server.temp_dir_ / "password";
    write_secret(password_file, options.password);

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) fail("pipe: " + std::string(std::strerror(errno)));
    server.args_ = server_args(options, server.data_dir_, password_file);
    // The parent's copy of the write end is closed right after this; while it stayed open, a dead
    // server would not show as end of file in read_line().
    server.pid_ = spawn(server.args_, pipe_fds[1], server.log_path_);
    ::close(pipe_fds[1]);

    const auto deadline = std::chrono::steady_clock::now() + START_TIMEOUT;
    try {
        server.port_ = port_of(read_line(pipe_fds[0], deadline), "listening on ");
        if (options.http) server.http_port_ = port_of(read_line(pipe_fds[0], deadline), "http preview on ");
    } catch (const std::runtime_error& error) {
        ::close(pipe_fds[0]);
        // The log is read while the folder still exists: leaving the function destroys server,
        // which deletes it.
        throw std::runtime_error(error.what() + std::string("\n") + server.log_text());
    }
    ::close(pipe_fds[0]);
    server.args_[2] = server.host_ + ":" + std::to_string(server.port_);
    if (options.http) {
        const auto http = std::find(server.args_.begin(), server.args_.end(), "--http");
        *(http + 1) = server.host_ + ":" + std::to_string(server.http_port_);
    }
    return server;
}

void DevServer::restart() {
    stop();
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) fail("pipe: " + std::string(std::strerror(errno)));
    const fs::path restart_log = temp_dir_ / "server-restarted.log";
    // The log of the first run is kept: a test may still read it.
    pid_ = spawn(args_, pipe_fds[1], restart_log);
    ::close(pipe_fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + START_TIMEOUT;
    try {
        // The port is already known, so the result is dropped; the call waits for the start line
        // and checks its form.
        port_of(read_line(pipe_fds[0], deadline), "listening on ");
    } catch (const std::runtime_error& error) {
        ::close(pipe_fds[0]);
        throw std::runtime_error(error.what() + std::string("\n") + log_text());
    }
    ::close(pipe_fds[0]);
    log_path_ = restart_log;
}

// The default member values (pid_ -1, empty temp_dir_) make the release() inside the assignment do
// nothing here.
DevServer::DevServer(DevServer&& other) noexcept { *this = std::move(other); }

DevServer& DevServer::operator=(DevServer&& other) noexcept {
    if (this != &other) {
        release();
        host_ = std::move(other.host_);
        port_ = other.port_;
        http_port_ = other.http_port_;
        user_ = std::move(other.user_);
        password_ = std::move(other.password_);
        temp_dir_ = std::move(other.temp_dir_);
        data_dir_ = std::move(other.data_dir_);
        log_path_ = std::move(other.log_path_);
        args_ = std::move(other.args_);
        pid_ = std::exchange(other.pid_, -1);
        // A moved-from path has an unspecified value; without this the source's release() could
        // delete the folder that now belongs to this object.
        other.temp_dir_.clear();
    }
    return *this;
}

DevServer::~DevServer() { release(); }

// stop() comes first because it reads the log inside the folder. The error_code overload keeps a
// failed removal from throwing.
void DevServer::release() noexcept {
    stop();
    if (!temp_dir_.empty()) {
        std::error_code ignored;
        fs::remove_all(temp_dir_, ignored);
        temp_dir_.clear();
    }
}

std::string DevServer::log_text() const {
    std::ifstream in(log_path_);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Matches do not overlap: "aa" in "aaaa" is found at 0 and 2, which makes 2.
std::size_t DevServer::log_count(std::string_view text) const {
    const std::string log = log_text();
    std::size_t count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
    return count;
}

// A second call returns at once because pid_ is -1 by then, so the log is not checked twice.
// waitpid has no time limit of its own, hence the polling every 5 ms; after 10 s SIGKILL follows,
// with a blocking wait that reaps the process.
void DevServer::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + STOP_TIMEOUT;
    int status = 0;
    while (true) {
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        // An error such as ECHILD also ends the wait; status is then still 0, which does not count
        // as a crash.
        if (done == pid_ || (done < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    pid_ = -1;
    // A crash or a sanitizer report in the server fails the test that ran it.
    const bool crashed = WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL && WTERMSIG(status) != SIGTERM;
    const std::string log = log_text();
    // A sanitizer may end the server with an ordinary exit status, so its report is looked for in
    // the log too.
    const bool reported = log.find("Sanitizer") != std::string::npos || log.find("runtime error:") != std::string::npos;
    if (crashed || reported) ADD_FAILURE() << "qvs-devserver failed:\n" << log;
}

Session open_session(const DevServer& server) {
    auto session = connect(server.host(), server.port());
    if (!session) fail("connect: " + error_text(session.error()));
    if (auto ok = login(*session, server.user(), server.password()); !ok) fail("login: " + error_text(ok.error()));
    return std::move(*session);
}

std::string next_response(Session& session) {
    // At most ten messages are read in all. A failed receive comes back as text, so a test's
    // comparison shows the reason.
    for (int i = 0; i < 10; ++i) {
        auto message = receive_message(session);
        if (!message) return "receive failed: " + error_text(message.error());
        if (message->find("<response") != std::string::npos) return *message;
    }
    return "no response";
}

fs::path sample_skin_dir() { return fs::path(PELTER_SOURCE_DIR) / "samples" / "skins" / "quorl-blue"; }

}  // namespace pelter::test
