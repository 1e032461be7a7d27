// The pelter program against the real qvs-devserver over a delayed network
// link, against rsync to and from an rsync daemon over the same link.
//   usage: pelter-network-bench [--loopback] [--deploy-target RATIO] [FILES [ROUNDS]] [-- PELTER_OPTION...]
//          (default 5000 5)
//          pelter-network-bench [--loopback] --big SIZE_MIB [ROUNDS] [-- PELTER_OPTION...]   (default rounds 3)
//          pelter-network-bench [--loopback] --servers COUNT [FILES [ROUNDS]] [-- PELTER_OPTION...]
// --loopback: the servers on 127.0.0.1 of this machine, no link and no root needed.
// --deploy-target RATIO (before FILES): the full deploy's target against
// rsync, instead of 1.1 on loopback and 1.5 over the link.
// Options after `--` go to every pelter run (`-- --in-flight 1`: one request
// at a time) and are named in the figures.
// The link is the one of scripts/delayed-link.sh (link_processes.hpp). The
// link's round trip is measured in the same run (TCP connects across it) and
// printed first.
// Many small files (the default): each round, a full deploy into a new skin
// against rsync into a new folder of the daemon's module; a deploy --changed
// of the unchanged tree into the same skin (the first deploy left its
// record) against rsync of the unchanged tree again; a pull of the skin
// into a new local folder against rsync from the module into a new local
// folder. Pelter and rsync alternate step by step; the figures are the medians.
// --big: one file of random bytes (big_file_figures.hpp).
// --servers: one deploy to COUNT servers at once (multi_server_figures.hpp).
#include "bench_tree.hpp"
#include "big_file_figures.hpp"
#include "figure_line.hpp"
#include "link_processes.hpp"
#include "link_servers.hpp"
#include "multi_server_figures.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace pelter::bench;

constexpr std::size_t FILE_BYTES = 2048;

struct Times {
    std::vector<double> deploy, rsync_push, redeploy, rsync_repush, pull, rsync_pull;
};

void print_figures(const Times& times, bool on_loopback, std::size_t files, int rounds,
                   const std::vector<std::string>& options, std::optional<double> deploy_target) {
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
                                       .target = deploy_target.value_or(on_loopback ? 1.1 : 1.5),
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
void measure_small_files(const Namespaces& spaces, const fs::path& work, std::size_t files, int rounds,
                         const std::vector<std::string>& options, std::optional<double> deploy_target) {
    const fs::path source = work / "source";
    make_source(source, files, FILE_BYTES);
    // The deploys' records go to the work folder, not root's home.
    setenv("XDG_STATE_HOME", (work / "state").c_str(), 1);
    const Account account{.user = BENCH_USER, .password_file = work / "password"};
    std::ofstream(account.password_file) << "bench-secret\n";
    const QvsServer qvs = start_qvs_server(spaces, work, "qvs", account);
    const RsyncDaemon rsync = start_rsync_daemon(spaces, work);
    print_round_trip(spaces, qvs.address.c_str(), qvs.port);

    const auto pelter_with = [&](const std::vector<std::string>& command) {
        return pelter_command(qvs, account, options, command);
    };
    const std::string daemon = rsync_url(spaces, rsync);
    const fs::path log = work / "client.log";
    Times times;
    for (int round = 0; round < rounds; ++round) {
        const std::string skin = "net-" + std::to_string(round);
        const fs::path stored = qvs.data / "skins" / skin;
        const std::string folder = "copy-" + std::to_string(round) + "/";

        times.deploy.push_back(timed_run(pelter_with({"deploy", skin, source.string()}), log).seconds);
        expect_files(stored, files, "the deployed skin");
        times.rsync_push.push_back(timed_run({"rsync", "-a", source.string() + "/", daemon + folder}, log).seconds);
        expect_files(rsync.module / folder, files, "the daemon's copy");

        times.redeploy.push_back(timed_run(pelter_with({"deploy", "--changed", skin, source.string()}), log).seconds);
        expect_files(stored, files, "the re-deployed skin");
        times.rsync_repush.push_back(timed_run({"rsync", "-a", source.string() + "/", daemon + folder}, log).seconds);
        expect_files(rsync.module / folder, files, "the daemon's copy");

        const fs::path pulled = work / ("pulled-" + std::to_string(round));
        times.pull.push_back(timed_run(pelter_with({"pull", skin, pulled.string()}), log).seconds);
        expect_files(pulled, files, "the pulled folder");
        const fs::path fetched = work / ("fetched-" + std::to_string(round));
        times.rsync_pull.push_back(timed_run({"rsync", "-a", daemon + folder, fetched.string() + "/"}, log).seconds);
        expect_files(fetched, files, "the folder fetched by rsync");

        for (const fs::path& done : {stored, rsync.module / folder, pulled, fetched}) fs::remove_all(done);
    }
    qvs.process->stop();
    rsync.process->stop();
    print_figures(times, spaces.loopback(), files, rounds, options, deploy_target);
}

enum class Mode { SmallFiles, BigFile, Servers };

// What the command line asks for.
struct Request {
    Mode mode = Mode::SmallFiles;
    bool loopback = false;
    std::size_t files = 5000;
    int rounds = 5;
    std::size_t big_mib = 0;
    std::size_t servers = 0;
    std::optional<double> deploy_target;  // of the small files' full deploy
    std::vector<std::string> options;     // for every pelter run
};

void measure(const Namespaces& spaces, const fs::path& work, const Request& request) {
    switch (request.mode) {
        case Mode::SmallFiles:
            return measure_small_files(spaces, work, request.files, request.rounds, request.options,
                                       request.deploy_target);
        case Mode::BigFile: return measure_big_file(spaces, work, request.big_mib, request.rounds, request.options);
        case Mode::Servers:
            return measure_servers_at_once(spaces, work, request.servers, request.files, request.rounds,
                                           request.options);
    }
}

int run(const Request& request) {
    const Namespaces spaces(request.loopback);
    const auto made = make_work_dir("pelter-network-bench");
    if (!made) fail(made.error());
    const fs::path& work = *made;
    try {
        measure(spaces, work, request);
    } catch (const std::exception& error) {
        fail(std::string(error.what()) + " (its files and the servers' logs are kept in " + work.string() + ")");
    }
    fs::remove_all(work);
    return 0;
}

std::size_t whole_number(const std::string& text) { return std::strtoul(text.c_str(), nullptr, 10); }

// The request, or nothing when the command line is not one.
std::optional<Request> parse(int argc, char** argv) {
    Request request;
    std::vector<std::string> numbers;
    bool in_options = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (in_options) request.options.emplace_back(arg);
        else if (arg == "--") in_options = true;
        else if (arg == "--loopback") request.loopback = true;
        else if (arg == "--big" && has_value) {
            request.mode = Mode::BigFile;
            request.big_mib = whole_number(argv[++i]);
        } else if (arg == "--deploy-target" && has_value) {
            const double ratio = std::strtod(argv[++i], nullptr);
            if (!(ratio > 0)) return std::nullopt;
            request.deploy_target = ratio;
        } else if (arg == "--servers" && has_value) {
            request.mode = Mode::Servers;
            request.servers = whole_number(argv[++i]);
        } else numbers.emplace_back(arg);
    }
    if (request.mode == Mode::BigFile) {
        request.rounds = numbers.size() > 0 ? std::atoi(numbers[0].c_str()) : 3;
        if (request.big_mib == 0 || request.rounds <= 0 || numbers.size() > 1) return std::nullopt;
        return request;
    }
    if (numbers.size() > 0) request.files = whole_number(numbers[0]);
    if (numbers.size() > 1) request.rounds = std::atoi(numbers[1].c_str());
    if (request.files == 0 || request.rounds <= 0 || numbers.size() > 2) return std::nullopt;
    if (request.mode == Mode::Servers && request.servers == 0) return std::nullopt;
    if (request.deploy_target && request.mode != Mode::SmallFiles) return std::nullopt;
    return request;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<Request> request = parse(argc, argv);
    if (!request) {
        std::fputs(
            "usage: pelter-network-bench [--loopback] [--deploy-target RATIO] [FILES [ROUNDS]] [-- PELTER_OPTION...]\n"
            "       pelter-network-bench [--loopback] --big SIZE_MIB [ROUNDS] [-- PELTER_OPTION...]\n"
            "       pelter-network-bench [--loopback] --servers COUNT [FILES [ROUNDS]] [-- PELTER_OPTION...]\n"
            "   (without --loopback: needs root and scripts/delayed-link.sh up)\n",
            stderr);
        return 64;
    }
    try {
        return run(*request);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "pelter-network-bench: %s\n", error.what());
        return 1;
    }
}
