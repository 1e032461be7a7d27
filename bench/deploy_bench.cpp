// A full deploy of many small files to the real development server, against
// `rsync -a` of the same folder into a local folder on the same file system.
//   usage: pelter-deploy-bench [--durable] [FILES [BYTES [ROUNDS]]]   (default 5000 2048 5)
// --durable runs the server with its per-file flush to disk, which rsync -a
// does not do; it is there to show what that flush costs.
// The deploy is the real job (run_deploy, DeployKind::Full) against the
// real qvs-devserver process over TCP, each round into a new skin, so it
// creates the skin and writes every file, as rsync does into a new folder.
// Deploy and rsync run alternately; the figures are the medians.
#include "bench_tree.hpp"
#include "support/devserver.hpp"
#include "figure_line.hpp"
#include "engine/deploy_job.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace pelter;

template <class Work>
double seconds_of(Work work) {
    ::sync();  // earlier rounds' writes must not be flushed during this one
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void run_rsync(const fs::path& source, const fs::path& target) {
    const std::string from = source.string() + "/";
    const std::string to = target.string() + "/";
    const char* argv[] = {"rsync", "-a", from.c_str(), to.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "rsync", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        throw std::runtime_error("cannot start rsync");
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("rsync failed");
}

// The job's last event must be a Done with every file uploaded.
void check_deploy(Receiver<DeployEvent>& events, std::size_t files) {
    std::optional<DeployEvent> last;
    while (auto event = events.try_receive()) last = std::move(event);
    const auto* done = last ? std::get_if<DeployEvent::Done>(&last->value) : nullptr;
    if (!done) {
        const auto* failed = last ? std::get_if<DeployEvent::Failed>(&last->value) : nullptr;
        throw std::runtime_error("deploy failed: " + (failed ? error_text(failed->error) : std::string("no Done")));
    }
    if (done->uploaded != files || done->errors != 0)
        throw std::runtime_error("deploy uploaded " + std::to_string(done->uploaded) + " files with " +
                                 std::to_string(done->errors) + " errors");
}

void deploy(const test::DevServer& server, const fs::path& source, const std::string& skin, std::size_t files) {
    auto [sender, receiver] = make_channel<DeployEvent>();
    JobRequest settings{.skin_name = skin,
                        .source_dir = source.string(),
                        .server = server.host(),
                        .user = server.user(),
                        .password = server.password(),
                        .port = server.port()};
    run_deploy({std::move(settings), DeployKind::Full}, sender);
    check_deploy(receiver, files);
}

std::size_t count_files(const fs::path& root) {
    std::size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) ++count;
    return count;
}

int run(std::size_t files, std::size_t bytes, int rounds, bool durable) {
    const auto made = bench::make_work_dir("pelter-deploy-bench");
    if (!made) throw std::runtime_error(made.error());
    const fs::path& work = *made;
    const fs::path source = work / "source";
    bench::make_source(source, files, bytes);
    test::DevServerOptions options;
    if (durable) options.extra_args = {"--durable"};
    auto server = test::DevServer::start(options);
    std::vector<double> deploy_times, rsync_times;
    for (int round = 0; round < rounds; ++round) {
        const std::string skin = "bench-" + std::to_string(round);
        deploy_times.push_back(seconds_of([&] { deploy(server, source, skin, files); }));
        const fs::path stored = server.data_dir() / "skins" / skin;
        if (count_files(stored) != files) throw std::runtime_error("the server holds the wrong file count");
        fs::remove_all(stored);

        const fs::path copy = work / ("copy-" + std::to_string(round));
        rsync_times.push_back(seconds_of([&] { run_rsync(source, copy); }));
        if (count_files(copy) != files) throw std::runtime_error("rsync copied the wrong file count");
        fs::remove_all(copy);
    }
    server.stop();
    fs::remove_all(work);
    bench::print_figure({.name = "full deploy of " + std::to_string(files) + " files of " + std::to_string(bytes) +
                                 " B (run_deploy Full to the real qvs-devserver" +
                                 (durable ? std::string(" --durable") : std::string()) + "), median of " +
                                 std::to_string(rounds),
                         .unit = "s",
                         .value = bench::median(deploy_times),
                         .baseline = bench::median(rsync_times),
                         .target = 1.3,
                         .baseline_name = "rsync -a of the same folder into a new local folder"});
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool durable = argc > 1 && std::string_view(argv[1]) == "--durable";
    if (durable) {
        --argc;
        ++argv;
    }
    const std::size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5000;
    const std::size_t bytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2048;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    if (files == 0 || rounds <= 0) {
        std::fputs("usage: pelter-deploy-bench [--durable] [FILES [BYTES [ROUNDS]]]\n", stderr);
        return 64;
    }
    try {
        return run(files, bytes, rounds, durable);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "pelter-deploy-bench: %s\n", error.what());
        return 1;
    }
}
