#include "multi_server_figures.hpp"

#include "bench_tree.hpp"
#include "figure_line.hpp"
#include "link_servers.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace pelter::bench {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t FILE_BYTES = 2048;

std::string target_name(std::size_t i) { return "server-" + std::to_string(i); }

// The variable that holds the password of server i: a target that names its
// own user takes its password from its own source, never from QVS_PASSWORD.
std::string password_variable(std::size_t i) { return "PELTER_BENCH_PASSWORD_" + std::to_string(i); }

// A user and a password of its own for each server, the password also in
// that server's variable for the targets file.
Account make_account(const fs::path& work, std::size_t i) {
    const std::string password = "bench-secret-" + std::to_string(i);
    Account account{.user = "admin-" + std::to_string(i) + "@example.com",
                    .password_file = work / ("password-" + std::to_string(i))};
    std::ofstream(account.password_file) << password << "\n";
    setenv(password_variable(i).c_str(), password.c_str(), 1);
    return account;
}

void write_targets(const fs::path& path, const std::vector<QvsServer>& servers, const std::vector<Account>& accounts) {
    std::ofstream file(path);
    for (std::size_t i = 0; i < servers.size(); ++i) {
        file << "[targets." << target_name(i) << "]\nserver = \"" << servers[i].address
             << "\"\nport = " << servers[i].port << "\nuser = \"" << accounts[i].user << "\"\npassword-env = \""
             << password_variable(i) << "\"\n\n";
    }
}

// `pelter deploy` of SOURCE into SKIN on the first COUNT targets of the file.
std::vector<std::string> deploy_command(const fs::path& targets, std::size_t count,
                                        const std::vector<std::string>& options, const std::string& skin,
                                        const fs::path& source) {
    std::vector<std::string> args = {PELTER_PATH, "--quiet", "--config", targets.string()};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("deploy");
    for (std::size_t i = 0; i < count; ++i) {
        args.push_back("--target");
        args.push_back(target_name(i));
    }
    args.push_back(skin);
    args.push_back(source.string());
    return args;
}

// Checks that the skin holds every file, then removes it so the next round starts alike.
void check_and_clear(const QvsServer& server, const std::string& skin, std::size_t files) {
    const fs::path stored = server.data / "skins" / skin;
    expect_files(stored, files, "the deployed skin");
    fs::remove_all(stored);
}

struct Rounds {
    std::vector<double> all;  // the deploy to every server, one time per round
    std::vector<double> one;  // the same deploy to the first of them
};

// ROUNDS rounds of deploys of SOURCE to COUNT servers whose data and logs go
// below STORE; the client's files go below WORK.
Rounds run_rounds(const Namespaces& spaces, const fs::path& work, const fs::path& store, const fs::path& source,
                  std::size_t count, std::size_t files, int rounds, const std::vector<std::string>& options) {
    std::vector<Account> accounts;
    std::vector<QvsServer> servers;
    for (std::size_t i = 0; i < count; ++i) {
        accounts.push_back(make_account(work, i));
        servers.push_back(start_qvs_server(spaces, store, "qvs-" + std::to_string(i), accounts.back(), i));
    }
    const fs::path targets = work / "targets.toml";
    write_targets(targets, servers, accounts);
    for (const QvsServer& server : servers) print_round_trip(spaces, server.address.c_str(), server.port);

    const fs::path log = work / "client.log";
    Rounds times;
    for (int round = 0; round < rounds; ++round) {
        const std::string skin = "multi-" + std::to_string(round);
        times.all.push_back(timed_run(deploy_command(targets, count, options, skin, source), log).seconds);
        for (const QvsServer& server : servers) check_and_clear(server, skin, files);
        times.one.push_back(timed_run(deploy_command(targets, 1, options, skin, source), log).seconds);
        check_and_clear(servers.front(), skin, files);
    }
    for (QvsServer& server : servers) server.process->stop();
    return times;
}

}  // namespace

void measure_servers_at_once(const Namespaces& spaces, const fs::path& work, std::size_t count, std::size_t files,
                             int rounds, const std::vector<std::string>& options) {
    const fs::path source = work / "source";
    make_source(source, files, FILE_BYTES);
    setenv("XDG_STATE_HOME", (work / "state").c_str(), 1);
    // Servers in different places have a disk each; here they would share
    // one, whose journal takes the file creations of all of them in turn
    // (bench/README.md has the figures). So the figure's servers keep their
    // skins in memory, for the figure and its baseline alike, and the same
    // rounds on the disk are printed for reference.
    const auto memory = make_work_dir("pelter-servers", "/dev/shm");
    if (!memory) fail(memory.error());
    Rounds in_memory;
    try {
        in_memory = run_rounds(spaces, work, *memory, source, count, files, rounds, options);
    } catch (const std::exception& error) {
        fail(std::string(error.what()) + " (the servers' skins and logs are kept in " + memory->string() + ")");
    }
    fs::remove_all(*memory);
    const Rounds on_disk = run_rounds(spaces, work, work, source, count, files, rounds, options);

    std::string program = "pelter deploy";
    for (const std::string& option : options) program += " " + option;
    print_figure({.name = program + " of " + std::to_string(files) + " files of " + std::to_string(FILE_BYTES) +
                          " B to " + std::to_string(count) + " real qvs-devservers at once " +
                          (spaces.loopback() ? "on loopback" : "over the delayed link") +
                          ", their skins in memory, median of " + std::to_string(rounds) +
                          spread(in_memory.all, in_memory.one),
                  .unit = "s",
                  .value = median(in_memory.all),
                  .baseline = median(in_memory.one),
                  .target = 1.1,
                  .baseline_name = "the same deploy to one of them"});
    std::printf(
        "for reference, the same with the servers' skins on this machine's one disk%s: %.3f s against %.3f s, "
        "ratio %.3f\n",
        spread(on_disk.all, on_disk.one).c_str(), median(on_disk.all), median(on_disk.one),
        median(on_disk.all) / median(on_disk.one));
    std::fflush(stdout);
}

}  // namespace pelter::bench
