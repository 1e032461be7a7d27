// The servers of the network figures, started in the far namespace (or on
// loopback): the real qvs-devserver and an rsync daemon for the baselines.
#pragma once

#include "link_processes.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace pelter::bench {

inline constexpr const char* BENCH_USER = "admin@example.com";

struct Account {
    std::string user;
    std::filesystem::path password_file;
};

struct QvsServer {
    std::string address;  // where it listens: one of Namespaces::far_address
    std::uint16_t port = 0;
    std::filesystem::path data;  // skins are stored under data / "skins" / SKIN
    std::unique_ptr<Child> process;
};

struct RsyncDaemon {
    std::uint16_t port = 0;
    std::filesystem::path module;  // the folder behind rsync://ADDRESS:PORT/bench/
    std::unique_ptr<Child> process;
};

// Both started in the far namespace, the calling thread back in the near one
// when they return. Their files and logs go below WORK. The server listens at
// the far end of path PATH of the link; the daemon always at path 0's.
QvsServer start_qvs_server(const Namespaces& spaces, const std::filesystem::path& work, const std::string& name,
                           const Account& account, std::size_t path = 0);
RsyncDaemon start_rsync_daemon(const Namespaces& spaces, const std::filesystem::path& work);

// rsync's address of the daemon's module, to which a folder name is added.
std::string rsync_url(const Namespaces& spaces, const RsyncDaemon& daemon);

// The pelter program's command line to SERVER as ACCOUNT: its connection
// options, then OPTIONS (those the run was given), then COMMAND.
std::vector<std::string> pelter_command(const QvsServer& server, const Account& account,
                                        const std::vector<std::string>& options,
                                        const std::vector<std::string>& command);

// The resident size of a running process (a line of /proc/PID/status such
// as "VmHWM" for its peak or "VmRSS" for now), in MiB.
double status_mib(pid_t pid, const std::string& field);

}  // namespace pelter::bench
