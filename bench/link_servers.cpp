/*
 * Starts the benchmark servers on the far side and builds the command lines and addresses that
 * reach them. Each start function moves the calling thread to the far side, spawns its server,
 * waits until it is ready and moves the thread back, so that clients started next cross the link.
 * The QVS server chooses its own port and prints it, while the rsync daemon is given one found
 * beforehand. The returned struct owns the process, so dropping it stops the server.
 */
#include "link_servers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

namespace pelter::bench {

namespace fs = std::filesystem;

QvsServer start_qvs_server(const Namespaces& spaces, const fs::path& work, const std::string& name,
                           const Account& account, std::size_t path) {
    QvsServer server;
    server.address = spaces.far_address(path);
    server.data = work / (name + "-data");
    spaces.enter_far();
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) fail("pipe failed");
    // The Child takes over before the first line is read, so a failure below still stops the
    // server.
    server.process = std::make_unique<Child>(
        spawn({PELTER_DEVSERVER_PATH, "--listen", server.address + ":0", "--data", server.data.string(), "--account",
               account.user, "--password-file", account.password_file.string()},
              pipe_fds[1], work / (name + ".log")));
    ::close(pipe_fds[1]);
    // The parent's write end is closed by now, so a server that dies early shows as end of file at
    // once, not after the ten-second limit.
    const std::string line = first_line(pipe_fds[0]);
    ::close(pipe_fds[0]);
    spaces.enter_near();
    const std::size_t colon = line.rfind(':');
    if (line.rfind("listening on ", 0) != 0 || colon == std::string::npos) fail("unexpected first line: " + line);
    server.port = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
    return server;
}

RsyncDaemon start_rsync_daemon(const Namespaces& spaces, const fs::path& work) {
    RsyncDaemon daemon;
    daemon.module = work / "rsync-module";
    fs::create_directories(daemon.module);
    spaces.enter_far();
    // Must come after enter_far: the far address can be bound only on that side.
    daemon.port = free_port(spaces.far_address());
    const fs::path config = work / "rsyncd.conf";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // daemon reads it. Naming the current uid and gid keeps a daemon run as root from switching to
    // its default user.
    std::ofstream(config) << "use chroot = no\n"
                          << "uid = " << ::getuid() << "\ngid = " << ::getgid() << "\n"
                          << "log file = " << (work / "rsyncd.log").string() << "\n"
                          << "[bench]\n  path = " << daemon.module.string() << "\n  read only = no\n";
    // With --no-detach the daemon stays the spawned process, so the pid in Child is the one to
    // stop.
    daemon.process = std::make_unique<Child>(
        spawn({"rsync", "--daemon", "--no-detach", "--config=" + config.string(),
               "--address=" + std::string(spaces.far_address()), "--port=" + std::to_string(daemon.port)},
              -1, work / "rsyncd.stderr"));
    wait_for_listener(spaces.far_address(), daemon.port, "the rsync daemon");
    spaces.enter_near();
    return daemon;
}

std::string rsync_url(const Namespaces& spaces, const RsyncDaemon& daemon) {
    return "rsync://" + std::string(spaces.far_address()) + ":" + std::to_string(daemon.port) + "/bench/";
}

// COMMAND goes last, so its final argument is the one timed_run names in a failure.
std::vector<std::string> pelter_command(const QvsServer& server, const Account& account,
                                        const std::vector<std::string>& options,
                                        const std::vector<std::string>& command) {
    std::vector<std::string> args = {PELTER_PATH,
                                     "--server",
                                     server.address,
                                     "--port",
                                     std::to_string(server.port),
                                     "--user",
                                     account.user,
                                     "--password-file",
                                     account.password_file.string(),
                                     "--quiet"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), command.begin(), command.end());
    return args;
}

// For "VmHWM:   20480 kB", stod skips the blanks, stops at the unit and yields 20480, so 20 MiB. A
// process that has ended and been reaped has no status file and fails here.
double status_mib(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024;  // "NNN kB"
    }
    fail("no " + field + " in /proc/" + std::to_string(pid) + "/status");
}

}  // namespace pelter::bench
