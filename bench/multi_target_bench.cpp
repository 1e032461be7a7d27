// One deploy to three servers at once against the same deploy to one: the
// real pelter program (deploy --target a --target b --target c) against three
// real qvs-devserver processes over TCP, against `pelter deploy --target a`
// of the same folder. Each round deploys into new skins, so every server
// gets every file; the two runs alternate; the figures are the medians.
//   usage: pelter-multi-target-bench [FILES [BYTES [ROUNDS]]]   (default 5000 2048 5)
#include "bench_tree.hpp"
#include "support/devserver.hpp"
#include "figure_line.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace pelter;

constexpr std::size_t SERVERS = 3;

// The variable that holds the password of server i: a target that names its
// own user takes its password from its own source, never from QVS_PASSWORD.
std::string password_variable(std::size_t i) { return "PELTER_BENCH_PASSWORD_" + std::to_string(i); }

void write_targets(const fs::path& path, const std::vector<test::DevServer>& servers) {
    std::ofstream file(path);
    for (std::size_t i = 0; i < servers.size(); ++i) {
        file << "[targets.server-" << i << "]\nserver = \"" << servers[i].host() << "\"\nport = " << servers[i].port()
             << "\nuser = \"" << servers[i].user() << "\"\npassword-env = \"" << password_variable(i) << "\"\n\n";
    }
}

// The environment entries that give each server's password to its target.
std::vector<std::string> password_entries(const std::vector<test::DevServer>& servers) {
    std::vector<std::string> entries;
    for (std::size_t i = 0; i < servers.size(); ++i)
        entries.push_back(password_variable(i) + "=" + servers[i].password());
    return entries;
}

// Runs pelter with `args`, its output to /dev/null; it must succeed.
void run_pelter(const std::vector<std::string>& args, const fs::path& state_home,
                const std::vector<std::string>& passwords) {
    std::vector<std::string> words = {PELTER_BINARY, "--quiet"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_texts = passwords;
    env_texts.push_back("XDG_STATE_HOME=" + state_home.string());
    env_texts.push_back("PATH=/usr/bin:/bin");
    std::vector<char*> envp;
    for (std::string& text : env_texts) envp.push_back(text.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) throw std::runtime_error("cannot start pelter");
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("pelter failed: exit status " + std::to_string(WEXITSTATUS(status)));
}

template <class Work>
double seconds_of(Work work) {
    ::sync();  // earlier rounds' writes must not be flushed during this one
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::size_t count_files(const fs::path& root) {
    std::size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) ++count;
    return count;
}

// Checks that the skin holds every file, then removes it so the next round starts alike.
void check_and_clear(const test::DevServer& server, const std::string& skin, std::size_t files) {
    const fs::path stored = server.data_dir() / "skins" / skin;
    if (count_files(stored) != files) throw std::runtime_error("a server holds the wrong file count");
    fs::remove_all(stored);
}

int run(std::size_t files, std::size_t bytes, int rounds) {
    const auto made = bench::make_work_dir("pelter-multi-target-bench");
    if (!made) throw std::runtime_error(made.error());
    const fs::path& work = *made;
    const fs::path source = work / "source";
    bench::make_source(source, files, bytes);
    std::vector<test::DevServer> servers;
    for (std::size_t i = 0; i < SERVERS; ++i) servers.push_back(test::DevServer::start());
    const fs::path targets = work / "targets.toml";
    write_targets(targets, servers);
    const fs::path state = work / "state";
    const std::vector<std::string> passwords = password_entries(servers);
    std::vector<double> three, one;
    for (int round = 0; round < rounds; ++round) {
        const std::string skin = "bench-" + std::to_string(round);
        three.push_back(seconds_of([&] {
            run_pelter({"--config", targets.string(), "deploy", "--target", "server-0", "--target", "server-1",
                        "--target", "server-2", skin, source.string()},
                       state, passwords);
        }));
        for (const test::DevServer& server : servers) check_and_clear(server, skin, files);
        one.push_back(seconds_of([&] {
            run_pelter({"--config", targets.string(), "deploy", "--target", "server-0", skin, source.string()}, state,
                       passwords);
        }));
        check_and_clear(servers.front(), skin, files);
    }
    for (test::DevServer& server : servers) server.stop();
    fs::remove_all(work);
    bench::print_figure({.name = "pelter deploy of " + std::to_string(files) + " files of " + std::to_string(bytes) +
                                 " B to 3 real qvs-devservers at once, median of " + std::to_string(rounds),
                         .unit = "s",
                         .value = bench::median(three),
                         .baseline = bench::median(one),
                         .target = 1.3,
                         .baseline_name = "the same deploy to one of them"});
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5000;
    const std::size_t bytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2048;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    if (files == 0 || rounds <= 0) {
        std::fputs("usage: pelter-multi-target-bench [FILES [BYTES [ROUNDS]]]\n", stderr);
        return 64;
    }
    try {
        return run(files, bytes, rounds);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "pelter-multi-target-bench: %s\n", error.what());
        return 1;
    }
}
