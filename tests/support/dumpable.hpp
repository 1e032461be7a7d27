// Whether a running program could be dumped, seen from outside: the kernel
// gives /proc/PID/status the process's own user while the process is
// dumpable, and root once it is not. That tells the two apart only for a
// process that does not run as root, so a test running as root starts the
// program as an unprivileged user.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace pelter::test {

// The user that "nobody" is on Debian.
inline constexpr uid_t UNPRIVILEGED_ID = 65534;

// Starts argv with exactly env as its environment, its standard streams on
// /dev/null, as UNPRIVILEGED_ID when the test runs as root.
inline pid_t spawn_unprivileged(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    if (::geteuid() == 0 && (::setgid(UNPRIVILEGED_ID) != 0 || ::setuid(UNPRIVILEGED_ID) != 0)) ::_exit(126);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
}

// True or false while the process runs; absent when it cannot be told (the
// process has ended, or runs as root).
inline std::optional<bool> is_dumpable(pid_t pid) {
    const std::string status = "/proc/" + std::to_string(pid) + "/status";
    std::ifstream in(status);
    std::string line;
    std::optional<uid_t> effective;
    while (std::getline(in, line)) {
        if (!line.starts_with("Uid:")) continue;
        std::istringstream fields(line.substr(4));
        uid_t real = 0;
        uid_t user = 0;
        if (fields >> real >> user) effective = user;
    }
    struct stat info {};
    if (!effective || *effective == 0 || ::stat(status.c_str(), &info) != 0) return std::nullopt;
    return info.st_uid == *effective;
}

}  // namespace pelter::test
