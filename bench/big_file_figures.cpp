/*
 * Times the deploy of one large file against rsync and, over the link, against a bare socket copy,
 * and collects memory peaks along the way. measure_big_file writes the input once, starts the
 * servers and, off loopback, the byte sink, then passes them to each round in one BigFileRig.
 * Every round appends its samples to a shared BigFileRounds, and the print functions read that
 * only after the last round. At least one round must run, since the figures take the lowest and
 * highest sample without testing for an empty list.
 */
#include "big_file_figures.hpp"

#include "figure_line.hpp"
#include "link_servers.hpp"
#include "pelter/base64.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <span>
#include <thread>

namespace pelter::bench {

namespace fs = std::filesystem;

namespace {

// The file keeps this name in the source, the stored skin, the daemon's folder and the pulled
// folder, which is where the size checks look for it.
constexpr const char* FILE_NAME = "big.bin";
constexpr std::size_t MIB = 1024 * 1024;
constexpr double PEAK_TARGET_MIB = 64;

// Random bytes, so that neither rsync nor anything on the way can compress them.
void write_random_file(const fs::path& path, std::size_t bytes) {
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::ofstream out(path, std::ios::binary);
    std::vector<char> chunk(MIB);
    for (std::size_t left = bytes; left > 0;) {
        const std::size_t size = std::min(left, chunk.size());
        random.read(chunk.data(), static_cast<std::streamsize>(size));
        out.write(chunk.data(), static_cast<std::streamsize>(size));
        left -= size;
    }
    // A stream keeps its error state once set, so a single test after the loop also covers the
    // earlier pieces.
    if (!random || !out) fail("cannot write " + path.string());
}

// The Base64 text of the file into a file of its own, a piece at a time: the
// benchmark must stay small, since each program it starts begins with the
// benchmark's own peak in its ru_maxrss (it shares the benchmark's memory
// until it execs). Pieces are a multiple of 3 bytes, so padding comes last only.
std::size_t write_base64_file(const fs::path& from, const fs::path& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    // A full piece of 786432 bytes becomes 1048576 characters, 4 for every 3 bytes.
    Bytes piece(3 * 256 * 1024);
    std::size_t written = 0;
    // A short last read puts the stream in a failed state, yet its bytes still count, so gcount
    // decides and the loop ends at the next test. A 1 MiB file gives pieces of 786432 and 262144
    // bytes; a 3 MiB file gives four full pieces and then a read of 0, which the break catches.
    while (in) {
        in.read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) break;
        const std::string text = base64_encode(std::span(piece.data(), got));
        out << text;
        written += text.size();
    }
    if (!out) fail("cannot write " + to.string());
    return written;
}

// Takes the error_code form of file_size, so that a missing file ends in the same message as a
// wrong size. Only the length is compared, not the content.
void expect_file_size(const fs::path& path, std::size_t bytes, const std::string& what) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error || size != bytes)
        fail(what + " " + path.string() + " is not the file of " + std::to_string(bytes) + " bytes");
}

// The far end of the socket-copy baseline: for each connection it reads to
// the end of the stream, then answers one byte, so that the sender's wait
// for that byte covers the last byte's arrival. Its socket is made in the
// far namespace; its thread only accepts and reads.
class ByteSink {
public:
    // A socket stays in the namespace it was made in, so the caller can go back to the near one as
    // soon as it listens. The thread starts last because serve reads listener_ without a lock.
    explicit ByteSink(const Namespaces& spaces) {
        spaces.enter_far();
        listener_ = listen_on(spaces.far_address());
        spaces.enter_near();
        thread_ = std::thread([this] { serve(); });
    }
    ~ByteSink() {
        ::shutdown(listener_.fd, SHUT_RDWR);  // wakes the accept
        // The join returns only after accept4 has failed in serve, hence the shutdown before it.
        // Closing waits until after the join, so that the thread cannot call accept4 on a
        // descriptor number that has been given out again.
        thread_.join();
        ::close(listener_.fd);
    }
    // The running thread holds this object's address, so the object may be neither copied nor
    // moved; deleting the copies also suppresses the implicit moves.
    ByteSink(const ByteSink&) = delete;
    ByteSink& operator=(const ByteSink&) = delete;

    std::uint16_t port() const { return listener_.port; }
    std::size_t last_received() const { return received_.load(); }

private:
    // Serves one connection at a time, so received_ belongs to the connection that ended last.
    void serve() {
        std::vector<char> buffer(256 * 1024);
        for (;;) {
            const int fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0 && errno == EINTR) continue;
            // Any failure other than an interrupted call ends the thread; the destructor's
            // shutdown arrives here.
            if (fd < 0) return;
            std::size_t total = 0;
            ssize_t got = 0;
            while ((got = ::read(fd, buffer.data(), buffer.size())) > 0) total += static_cast<std::size_t>(got);
            // Stored before the answer is sent: a sender that has read the byte then finds its own
            // connection's total in last_received.
            received_ = total;
            const char answer = '.';
            [[maybe_unused]] const ssize_t sent = ::write(fd, &answer, 1);
            ::close(fd);
        }
    }

    Listener listener_;
    std::atomic<std::size_t> received_{0};
    std::thread thread_;
};

// Connect, write all of the Base64 file, end the stream, wait for the sink's byte.
double socket_copy_seconds(const char* address, const ByteSink& sink, const fs::path& base64, std::size_t bytes) {
    ::sync();  // as timed_run: earlier steps' writes must not be flushed during this one
    // Started before the connect, so that setting up the connection counts as part of the copy.
    const auto start = Clock::now();
    const int file = ::open(base64.c_str(), O_RDONLY | O_CLOEXEC);
    const int fd = connect_to(address, sink.port());
    if (file < 0 || fd < 0) fail("cannot start the socket copy");
    std::vector<char> buffer(MIB);
    ssize_t got = 0;
    while ((got = ::read(file, buffer.data(), buffer.size())) > 0) {
        // A socket may take only part of what it is offered. If 300000 of 1048576 bytes go out,
        // the next write offers the remaining 748576 from offset 300000.
        for (ssize_t sent = 0; sent < got;) {
            const ssize_t wrote = ::write(fd, buffer.data() + sent, static_cast<std::size_t>(got - sent));
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) fail("the socket copy failed");
            sent += wrote;
        }
    }
    ::shutdown(fd, SHUT_WR);
    // Only the sending direction has been shut: the sink sees the end of the stream, while its
    // answer can still come back on the same socket.
    char answer = 0;
    const bool answered = ::read(fd, &answer, 1) == 1;
    // Taken as soon as the answer is in, so the closes and the check below stay out of the time.
    const double seconds = seconds_since(start);
    ::close(fd);
    ::close(file);
    // The total is looked at only if the byte arrived, because before that it may still be an
    // earlier connection's.
    if (!answered || sink.last_received() != bytes) fail("the byte sink did not get all of the Base64 text");
    return seconds;
}

struct BigFileRounds {
    // Seconds, one entry per round. socket_copy here and pull_peak below stay empty on loopback,
    // where measure_round skips both steps.
    std::vector<double> deploy, rsync_push, socket_copy;
    std::vector<double> deploy_peak, pull_peak, rsync_peak;  // MiB
    double own_peak = 0;                                     // MiB, of this benchmark
    double server_peak_before = 0;                           // MiB, before the first store
    double server_peak_deploy = 0;                           // MiB, after the first deploy, before any pull
    double server_peak = 0;                                  // MiB, after the last round
};

// SAMPLES must not be empty, as the result of max_element is dereferenced unchecked.
double highest(const std::vector<double>& samples) { return *std::ranges::max_element(samples); }

// Both figures leave target_on at its default, so their targets bound the ratio of the medians.
// With an rsync median of 10 s, the deploy may take 10.5 s over the link and 20 s on loopback.
void print_time_figures(const Namespaces& spaces, const BigFileRounds& rounds, std::size_t mib,
                        std::size_t base64_bytes, const std::vector<std::string>& options) {
    std::string program = "the pelter program";
    for (const std::string& option : options) program += " " + option;
    const std::string name = "deploy of one " + std::to_string(mib) + " MiB file of random bytes into a new skin " +
                             (spaces.loopback() ? "on loopback" : "over the delayed link") + " (" + program +
                             " to the real qvs-devserver), median of " + std::to_string(rounds.deploy.size());
    print_figure({.name = name + spread(rounds.deploy, rounds.rsync_push),
                  .unit = "s",
                  .value = median(rounds.deploy),
                  .baseline = median(rounds.rsync_push),
                  .target = spaces.loopback() ? 2.0 : 1.05,
                  .baseline_name = "rsync -a of the file to an rsync daemon, into a new folder"});
    // No socket copy ran on loopback, and spread cannot work on an empty list.
    if (spaces.loopback()) return;
    print_figure({.name = name + spread(rounds.deploy, rounds.socket_copy),
                  .unit = "s",
                  .value = median(rounds.deploy),
                  .baseline = median(rounds.socket_copy),
                  .target = 1.15,
                  .baseline_name = "a plain socket copy of the file's " + std::to_string(base64_bytes) +
                                   " B of Base64 to a sink that reads to the end and answers one byte"});
}

void print_peak_figures(const BigFileRounds& rounds, std::size_t mib) {
    const std::string of = " of one " + std::to_string(mib) + " MiB file over the delayed link, highest of " +
                           std::to_string(rounds.deploy.size()) + " rounds";
    // Here the target bounds the peak itself, and the file size is only shown beside it: 60 MiB
    // for a 256 MiB file passes against 64, whatever the ratio of 0.234.
    const auto peak = [&](const std::string& name, double value) {
        print_figure({.name = name,
                      .unit = "MiB",
                      .value = value,
                      .baseline = static_cast<double>(mib),
                      .target_on = TargetOn::Value,
                      .target = PEAK_TARGET_MIB,
                      .baseline_name = "the file size"});
    };
    peak("peak memory (ru_maxrss) of the pelter deploy" + of, highest(rounds.deploy_peak));
    peak("peak memory (VmHWM) of the real qvs-devserver over those deploys and pulls", rounds.server_peak);
    std::printf(
        "  (the server's peak before the first store: %.1f MiB; after the first deploy, before any pull: %.1f MiB)\n",
        rounds.server_peak_before, rounds.server_peak_deploy);
    peak("peak memory (ru_maxrss) of the pelter pull of that skin into a new local folder" + of,
         highest(rounds.pull_peak));
    std::printf("  (for comparison, the rsync -a client's own peak (ru_maxrss) sending the file: %.1f MiB)\n",
                highest(rounds.rsync_peak));
    std::printf(
        "  (a started program's ru_maxrss counts from this benchmark's own peak, %.1f MiB: it shares the "
        "benchmark's memory until it execs)\n",
        rounds.own_peak);
    // The last lines come after the final print_figure, so its flush does not cover them.
    std::fflush(stdout);
}

// What every round works with; the socket copy's sink and Base64 file only over the link.
struct BigFileRig {
    // The references and the sink pointer own nothing; what they refer to lives in
    // measure_big_file or its caller and must outlast the rig.
    const Namespaces& spaces;
    const QvsServer& qvs;
    const RsyncDaemon& daemon;
    // Null on loopback, which tells measure_round to leave out the socket copy and the pull.
    const ByteSink* sink;
    const Account& account;
    const std::vector<std::string>& options;
    fs::path work, source, base64, log;
    std::size_t bytes = 0, base64_bytes = 0;
};

// A deploy into a new skin, then rsync into a new folder, each checked.
void deploy_and_rsync(const BigFileRig& rig, const std::string& skin, const std::string& folder, BigFileRounds& times) {
    const Run deploy = timed_run(
        pelter_command(rig.qvs, rig.account, rig.options, {"deploy", skin, rig.source.string()}), rig.log);
    expect_file_size(rig.qvs.data / "skins" / skin / FILE_NAME, rig.bytes, "the deployed");
    // The slash after the source makes rsync copy the folder's contents rather than the folder, so
    // the file lands directly in FOLDER, where the next check expects it.
    const Run rsync = timed_run({"rsync", "-a", rig.source.string() + "/", rsync_url(rig.spaces, rig.daemon) + folder},
                                rig.log);
    expect_file_size(rig.daemon.module / folder / FILE_NAME, rig.bytes, "the daemon's copy");
    // Samples are added only after both copies have passed their size check, which keeps these
    // four lists equally long.
    times.deploy.push_back(deploy.seconds);
    times.deploy_peak.push_back(deploy.peak_mib);
    times.rsync_push.push_back(rsync.seconds);
    times.rsync_peak.push_back(rsync.peak_mib);
}

// Needs the skin that deploy_and_rsync stored in the same round. The pull's time is not kept, only
// its peak.
double pull_peak(const BigFileRig& rig, const std::string& skin, const fs::path& pulled) {
    const Run pull = timed_run(pelter_command(rig.qvs, rig.account, rig.options, {"pull", skin, pulled.string()}),
                               rig.log);
    expect_file_size(pulled / FILE_NAME, rig.bytes, "the pulled");
    return pull.peak_mib;
}

// The round number in each name gives every deploy a new skin and every rsync and pull a new
// folder.
void measure_round(const BigFileRig& rig, int round, BigFileRounds& times) {
    const std::string skin = "big-" + std::to_string(round);
    const std::string folder = "copy-" + std::to_string(round) + "/";
    const fs::path pulled = rig.work / ("pulled-" + std::to_string(round));
    deploy_and_rsync(rig, skin, folder, times);
    // VmHWM is a high-water mark, so the figure for deploys alone must be read in the first round,
    // before its pull can raise it.
    if (round == 0) times.server_peak_deploy = status_mib(rig.qvs.process->pid(), "VmHWM");
    if (rig.sink) {
        times.socket_copy.push_back(
            socket_copy_seconds(rig.spaces.far_address(), *rig.sink, rig.base64, rig.base64_bytes));
        times.pull_peak.push_back(pull_peak(rig, skin, pulled));
    }
    // Clearing up keeps the disk from filling with a copy per round. On loopback the pulled folder
    // does not exist, which remove_all accepts.
    for (const fs::path& done : {rig.qvs.data / "skins" / skin, rig.daemon.module / folder, pulled})
        fs::remove_all(done);
}

}  // namespace

void measure_big_file(const Namespaces& spaces, const fs::path& work, std::size_t mib, int rounds,
                      const std::vector<std::string>& options) {
    const std::size_t bytes = mib * MIB;
    const fs::path source = work / "source";
    fs::create_directories(source);
    write_random_file(source / FILE_NAME, bytes);
    const fs::path base64 = work / "big.base64";
    // For 256 MiB, 268435456 bytes, the text has 357913944 characters: 89478485 full groups of 3
    // bytes and one padded group, 4 characters each. Loopback has no socket copy and needs no such
    // file.
    const std::size_t base64_bytes = spaces.loopback() ? 0 : write_base64_file(source / FILE_NAME, base64);
    // The deploys' records go to the work folder, not root's home.
    setenv("XDG_STATE_HOME", (work / "state").c_str(), 1);
    const Account account{.user = BENCH_USER, .password_file = work / "password"};
    // The unnamed stream closes at the end of this statement, so the password is in the file
    // before the server is started with this account.
    std::ofstream(account.password_file) << "bench-secret\n";

    const QvsServer qvs = start_qvs_server(spaces, work, "qvs", account);
    const RsyncDaemon daemon = start_rsync_daemon(spaces, work);
    // An optional, because a ByteSink cannot be moved and exists only over the link; emplace
    // builds it in place.
    std::optional<ByteSink> sink;
    if (!spaces.loopback()) sink.emplace(spaces);
    print_round_trip(spaces, qvs.address.c_str(), qvs.port);

    const BigFileRig rig{.spaces = spaces,
                         .qvs = qvs,
                         .daemon = daemon,
                         .sink = sink ? &*sink : nullptr,
                         .account = account,
                         .options = options,
                         .work = work,
                         .source = source,
                         .base64 = base64,
                         .log = work / "client.log",
                         .bytes = bytes,
                         .base64_bytes = base64_bytes};
    BigFileRounds times;
    times.server_peak_before = status_mib(qvs.process->pid(), "VmHWM");
    for (int round = 0; round < rounds; ++round) measure_round(rig, round, times);
    // Read before the server is stopped, since its /proc entry goes away with the process.
    times.server_peak = status_mib(qvs.process->pid(), "VmHWM");
    times.own_peak = status_mib(::getpid(), "VmHWM");
    qvs.process->stop();
    daemon.process->stop();
    print_time_figures(spaces, times, mib, base64_bytes, options);
    // Without pulls on loopback, pull_peak is empty and highest would have no sample.
    if (!spaces.loopback()) print_peak_figures(times, mib);
}

}  // namespace pelter::bench
