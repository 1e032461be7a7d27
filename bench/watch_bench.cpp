// The watching job against the real development server on loopback:
//   usage: pelter-watch-bench [SAVES [LONG_SAVES [IDLE_SECONDS [TREE_FILES...]]]]
//   (default 100 10000 5 1 5000 20000)
// 1. From a file's save (just before its write) to its cleared cache (the
//    batch's event, sent as the clear's answer comes), median and worst over
//    SAVES saves with the default debounce, in a tree of each TREE_FILES
//    files (2,048 bytes each beside the saved one): target ≤ debounce + 20 ms.
// 2. LONG_SAVES saves, one batch each, with a 1 ms debounce: resident size
//    and CPU per save of the last tenth against the first tenth (flat: ≤ 1.1
//    and ≤ 1.3).
// 3. CPU of the whole process while the watch has nothing to do for
//    IDLE_SECONDS: target 0 % (≤ 0.01 %, the counters' resolution).
// The job runs in this process (run_watch_job on a thread of its own), the
// server is the real qvs-devserver process.
#include "support/devserver.hpp"
#include "bench_tree.hpp"
#include "figure_line.hpp"
#include "engine/watch_job.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace pelter;
using Clock = std::chrono::steady_clock;

fs::path make_work_dir() {
    // mkdtemp writes the final name over the X's in place, so it needs a writable buffer; the same
    // string then holds the path of the new directory.
    std::string pattern = (fs::temp_directory_path() / "pelter-watch-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// Adds user and system time over all threads of this process, so the watching thread counts, while
// the development server, a process of its own, does not.
double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The second field of statm is the resident size in pages, so the first is read only to get past
// it. For example, 2560 pages of 4096 bytes give 10 MiB. If the file cannot be read, the result is
// 0.
double resident_mib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// A watch of `source` on its own thread, its events on `events`.
struct RunningWatch {
    // Must stay declared before the thread: members are destroyed in reverse order, so the jthread
    // asks for a stop and joins while the receiver still exists.
    Receiver<WatchEvent> events;
    std::jthread thread;

    RunningWatch(const test::DevServer& server, const fs::path& source, std::chrono::milliseconds debounce)
        : RunningWatch(make_channel<WatchEvent>(), server, source, debounce) {}

    // Waits for the next event of kind T, passing over the others.
    template <class T>
    T next() {
        // Skipped events are gone for good, so callers must ask for kinds in the order they
        // arrive. The wanted kind is tested before Failed, which lets a caller wait for Failed
        // itself; otherwise a failure throws, as does the end of the channel, so no caller waits
        // on a dead watch.
        while (auto event = events.receive()) {
            if (auto* wanted = std::get_if<T>(&event->value)) return std::move(*wanted);
            if (auto* failed = std::get_if<WatchEvent::Failed>(&event->value))
                throw std::runtime_error("the watch failed: " + error_text(failed->error));
        }
        throw std::runtime_error("the watch ended");
    }

private:
    // A separate constructor, because both ends must come from one make_channel call: the receiver
    // becomes the member and the sender moves into the thread.
    RunningWatch(std::pair<Sender<WatchEvent>, Receiver<WatchEvent>> channel, const test::DevServer& server,
                 const fs::path& source, std::chrono::milliseconds debounce)
        : events(std::move(channel.second)) {
        // Every figure deploys to this same skin name, one watch after the other. latency_figure
        // reads the stored file back from the directory of that name, so the two must change
        // together.
        JobRequest settings{.skin_name = "live",
                            .source_dir = source.string(),
                            .server = server.host(),
                            .user = server.user(),
                            .password = server.password(),
                            .port = server.port()};
        // The lambda owns the sender and its own copy of the settings, as the constructor's locals
        // are gone while the job still runs. The jthread passes its stop token in as the argument.
        thread = std::jthread([sender = std::move(channel.first), settings, debounce](std::stop_token stop) mutable {
            run_watch_job(sender, settings, WatchOptions{.debounce = debounce}, std::move(stop));
        });
        // Returns only once the job reports that it is watching, so a save made after construction
        // is not mistaken for part of the start. A failed start throws from here, and the members
        // already built are then destroyed, which joins the thread.
        next<WatchEvent::Watching>();
    }
};

// Saves `file` with `content` and gives the time to its batch's event.
double save_to_batch_ms(RunningWatch& watch, const fs::path& file, const std::string& content) {
    // Taken before the file is opened, so the time includes the write, the debounce, the upload
    // and the clearing.
    const auto saved = Clock::now();
    // The temporary stream closes at the end of this statement, which flushes the content before
    // the wait begins.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    const WatchEvent::Batch batch = watch.next<WatchEvent::Batch>();
    const auto done = Clock::now();
    // Saves and batches must pair one to one, or a later save would be timed against an earlier
    // save's batch.
    if (batch.files.size() != 1 || batch.error) throw std::runtime_error("a batch did not store its one file");
    return std::chrono::duration<double, std::milli>(done - saved).count();
}

void latency_figure(const test::DevServer& server, const fs::path& work, int saves, std::size_t tree_files) {
    const fs::path source = work / ("latency-" + std::to_string(tree_files));
    fs::create_directories(source);
    // The saved index.html counts as one of the tree's files: 5000 means 4999 generated ones
    // beside it, and 1 means no generated tree at all.
    if (tree_files > 1) bench::make_source(source / "tree", tree_files - 1, 2048);
    std::ofstream(source / "index.html") << "start";
    RunningWatch watch(server, source, DEFAULT_DEBOUNCE);
    std::vector<double> times;
    for (int i = 0; i < saves; ++i) {
        // Different for each save, so that the comparison below cannot pass on what an earlier
        // save left on the server.
        const std::string content = "save " + std::to_string(i);
        times.push_back(save_to_batch_ms(watch, source / "index.html", content));
        // Read after the time has been taken, so the check does not add to it. One getline is
        // enough because the content has no line break.
        std::ifstream stored(server.data_dir() / "skins" / "live" / "index.html");
        std::string text;
        std::getline(stored, text);
        if (text != content) throw std::runtime_error("the server holds other content than saved");
    }
    const double debounce_ms = static_cast<double>(DEFAULT_DEBOUNCE.count());
    const std::string what = " from a save to its cleared cache, over " + std::to_string(saves) +
                             " saves on loopback, a tree of " + std::to_string(tree_files) + " files";
    bench::print_figure({.name = "median" + what,
                         .unit = "ms",
                         .value = bench::median(times),
                         .baseline = debounce_ms,
                         .target_on = bench::TargetOn::Value,
                         .target = debounce_ms + 20,
                         .baseline_name = "the debounce"});
    bench::print_figure({.name = "worst" + what,
                         .unit = "ms",
                         .value = *std::ranges::max_element(times),
                         .baseline = debounce_ms,
                         .target_on = bench::TargetOn::Value,
                         .target = debounce_ms + 20,
                         .baseline_name = "the debounce"});
}

void flat_figures(const test::DevServer& server, const fs::path& work, int saves) {
    const fs::path source = work / "long";
    fs::create_directories(source);
    std::ofstream(source / "app.js") << "start";
    RunningWatch watch(server, source, std::chrono::milliseconds(1));
    // 10000 saves give tenths of 1000; fewer than 10 saves would give 0, so the tenth is then a
    // single save.
    const int tenth = std::max(1, saves / 10);
    double first_cpu = 0;
    double first_rss = 0;
    double last_cpu = 0;
    // One mark serves both spans. With 10000 saves it first covers saves 0 to 999, is set again
    // after save 8999, and then covers 9000 to 9999. With a single save it is not set again, so
    // both figures cover that save.
    double cpu_at = cpu_seconds();
    for (int i = 0; i < saves; ++i) {
        save_to_batch_ms(watch, source / "app.js", "let save = " + std::to_string(i) + ";");
        if (i + 1 == tenth) {
            first_cpu = cpu_seconds() - cpu_at;
            first_rss = resident_mib();
        }
        if (i + 1 == saves - tenth) cpu_at = cpu_seconds();
    }
    last_cpu = cpu_seconds() - cpu_at;
    const std::string over = " over " + std::to_string(saves) + " saves, one batch each";
    bench::print_figure({.name = "resident size after the last save" + over,
                         .unit = "MiB",
                         .value = resident_mib(),
                         .baseline = first_rss,
                         .target = 1.1,
                         .baseline_name = "after the first " + std::to_string(tenth)});
    bench::print_figure({.name = "CPU of the last " + std::to_string(tenth) + " saves" + over,
                         .unit = "s",
                         .value = last_cpu,
                         .baseline = first_cpu,
                         .target = 1.3,
                         .baseline_name = "of the first " + std::to_string(tenth)});
}

void idle_figure(const test::DevServer& server, const fs::path& work, int seconds) {
    const fs::path source = work / "idle";
    fs::create_directories(source);
    std::ofstream(source / "index.html") << "idle";
    RunningWatch watch(server, source, DEFAULT_DEBOUNCE);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // settled after its first deploy
    const double before = cpu_seconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // The measured time is the divisor because a sleep may last longer than asked. For example,
    // 0.0005 s of CPU over 5 s is 0.01 %, just on the target.
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double percent = 100.0 * (cpu_seconds() - before) / wall;
    bench::print_figure(
        {.name = "CPU of a watch with nothing changing, " + std::to_string(seconds) + " s, whole process",
         .unit = "%",
         .value = percent,
         .baseline = 0,
         .target_on = bench::TargetOn::Value,
         .target = 0.01,
         .baseline_name = "none"});
}

}  // namespace

int main(int argc, char** argv) {
    const int saves = argc > 1 ? std::atoi(argv[1]) : 100;
    const int long_saves = argc > 2 ? std::atoi(argv[2]) : 10'000;
    const int idle_seconds = argc > 3 ? std::atoi(argv[3]) : 5;
    try {
        const fs::path work = make_work_dir();
        ::setenv("XDG_STATE_HOME", (work / "state").c_str(), 1);  // before any thread
        test::DevServer server = test::DevServer::start();
        std::vector<std::size_t> trees;
        for (int i = 4; i < argc; ++i) trees.push_back(std::strtoul(argv[i], nullptr, 10));
        if (trees.empty()) trees = {1, 5000, 20000};
        // index.html is always there, so a tree of 0 files is measured and labelled as 1.
        for (const std::size_t files : trees) latency_figure(server, work, saves, std::max<std::size_t>(files, 1));
        flat_figures(server, work, long_saves);
        idle_figure(server, work, idle_seconds);
        server.stop();
        // Each figure function destroys its RunningWatch before returning, so no job thread is
        // still watching the directories removed here.
        fs::remove_all(work);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "pelter-watch-bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
