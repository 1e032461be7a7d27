// The big transfers against baselines measured in the same run:
//   store SIZE_MIB [ROUNDS]  store_skin_file against "OpenSSL Base64-encode the
//                            same bytes and send them to the same peer"
//   read SIZE_MIB [ROUNDS]   read_skin_file against "receive the same bytes and
//                            Base64-decode them"
//   peak SIZE_MIB            peak memory of one store, each side in a process
//                            of its own, against the file size
//   server-peak SIZE_MIB     peak memory of the real development server
//                            taking in one streamed store
//   stream-peak SIZE_MIB     peak memory of one store sent while its content
//                            is made, against a bound of 64 MiB
//   pull-peak SIZE_MIB       peak memory of the real pull job pulling one file
//                            from the real development server, against a
//                            bound of 64 MiB
// Operation and baseline run alternately ROUNDS times (default 5) against one
// peer process; the figures are the medians.
#include "engine/pull_job.hpp"
#include "figure_line.hpp"
#include "loopback_peer.hpp"
#include "pelter/base64.hpp"
#include "pelter/dispatcher.hpp"
#include "pelter/session.hpp"
#include "pelter/skins.hpp"
#include "pelter/store_stream.hpp"
#include "pelter/text.hpp"
#include "stored_words.hpp"
#include "support/devserver.hpp"
#include "support/temp_dir.hpp"

#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

using namespace pelter;
using bench::Figure;
using Seconds = std::expected<double, std::string>;

constexpr std::string_view SKIN = "bench";
constexpr std::string_view FILE_NAME = "big.bin";
constexpr const char* HOST = "127.0.0.1";
constexpr std::size_t BASELINE_RECEIVE_CHUNK = 65536;

Bytes make_content(std::size_t size) {
    Bytes content(size);
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 13));
    return content;
}

// Request ids on a fresh connection: 1 opening, 2 login, 3 the command.
constexpr std::string_view COMMAND_ID = "3";

std::string read_request() {
    return reveal_format(REQ_CLI,
                         {std::string(COMMAND_ID),
                          xml_escape(reveal_format(CMD_READ_SKIN_FILE, {cli_quote(SKIN), cli_quote(FILE_NAME)}))});
}

std::size_t store_request_length(std::size_t size) {
    const std::string command = reveal_format(CMD_STORE_SKIN_FILE, {cli_quote(SKIN), cli_quote(FILE_NAME), ""});
    return reveal_format(REQ_CLI, {std::string(COMMAND_ID), xml_escape(command)}).size() + base64_encoded_size(size);
}

bench::PeerPlan store_plan(std::size_t size) {
    bench::PeerPlan plan;
    plan.big_message_lengths = {store_request_length(size), base64_encoded_size(size)};
    return plan;
}

bench::PeerPlan read_plan(std::size_t size) {
    const std::string id(COMMAND_ID);
    std::string reply = "<cliResult id=\"" + id + "\">[" + base64_encode(make_content(size)) + "]</cliResult>";
    reply += '\0';
    reply += "<response id=\"" + id + "\"/>";
    reply += '\0';
    bench::PeerPlan plan;
    plan.big_request = read_request();
    plan.big_reply = std::move(reply);
    return plan;
}

std::string shown(const std::string& error) { return error; }
std::string shown(const Error& error) { return error_text(error); }

template <class Work>
Seconds timed(Work work) {
    const auto start = std::chrono::steady_clock::now();
    if (auto done = work(); !done) return std::unexpected(shown(done.error()));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::expected<Session, std::string> logged_in(std::uint16_t port) {
    auto session = connect(HOST, port);
    if (!session) return std::unexpected(error_text(session.error()));
    if (auto ok = login(*session, "bench", "bench"); !ok) return std::unexpected(error_text(ok.error()));
    return std::move(*session);
}

std::expected<void, std::string> send_all(int fd, const void* data, std::size_t size) {
    const auto* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t sent = ::send(fd, at, size, MSG_NOSIGNAL);
        if (sent <= 0) return std::unexpected(std::string("send: ") + std::strerror(errno));
        at += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return {};
}

// Receives until `zeros` message ends have arrived; the buffer grows
// geometrically and is not zero-filled.
std::expected<std::string, std::string> receive_messages(int fd, int zeros) {
    std::string buffer;
    std::size_t scanned = 0;
    while (zeros > 0) {
        const std::size_t at = buffer.size();
        ssize_t got = 0;
        buffer.resize_and_overwrite(at + BASELINE_RECEIVE_CHUNK, [&](char* data, std::size_t) {
            got = ::recv(fd, data + at, BASELINE_RECEIVE_CHUNK, 0);
            return got > 0 ? at + static_cast<std::size_t>(got) : at;
        });
        if (got <= 0) return std::unexpected(std::string("receive failed"));
        while (const void* zero = std::memchr(buffer.data() + scanned, '\0', buffer.size() - scanned)) {
            scanned = static_cast<std::size_t>(static_cast<const char*>(zero) - buffer.data()) + 1;
            --zeros;
        }
        scanned = std::max(scanned, at);
    }
    return buffer;
}

Seconds library_store(std::uint16_t port, const Bytes& content) {
    auto session = logged_in(port);
    if (!session) return std::unexpected(session.error());
    return timed([&] { return store_skin_file(*session, SKIN, FILE_NAME, content); });
}

std::expected<void, std::string> encode_and_send(int fd, const Bytes& content) {
    const std::size_t length = base64_encoded_size(content.size());
    auto text = std::make_unique_for_overwrite<unsigned char[]>(length + 1);
    // EVP writes a closing zero byte after the text: the message's end.
    EVP_EncodeBlock(text.get(), content.data(), static_cast<int>(content.size()));
    if (auto sent = send_all(fd, text.get(), length + 1); !sent) return sent;
    if (auto reply = receive_messages(fd, 1); !reply) return std::unexpected(reply.error());
    return {};
}

Seconds baseline_store(std::uint16_t port, const Bytes& content) {
    auto session = connect(HOST, port);
    if (!session) return std::unexpected(error_text(session.error()));
    return timed([&] { return encode_and_send(session->fd(), content); });
}

std::expected<void, std::string> check_content(const Bytes& got, const Bytes& expected) {
    if (got != expected) return std::unexpected(std::string("read back wrong content"));
    return {};
}

Seconds library_read(std::uint16_t port, const Bytes& content) {
    auto session = logged_in(port);
    if (!session) return std::unexpected(session.error());
    std::expected<Bytes, Error> bytes;
    auto seconds = timed([&]() -> std::expected<void, std::string> {
        bytes = read_skin_file(*session, SKIN, FILE_NAME);
        if (!bytes) return std::unexpected(error_text(bytes.error()));
        return {};
    });
    if (seconds && bytes) {
        if (auto same = check_content(*bytes, content); !same) return std::unexpected(same.error());
    }
    return seconds;
}

// Decoded bytes in a buffer that is not zero-filled first.
struct Decoded {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
};

std::expected<Decoded, std::string> decode_block(std::string_view reply) {
    const std::size_t open = reply.find('[');
    const std::size_t close = reply.find(']', open);
    if (open == std::string_view::npos || close == std::string_view::npos)
        return std::unexpected(std::string("no data block"));
    const std::string_view text = reply.substr(open + 1, close - open - 1);
    Decoded decoded{std::make_unique_for_overwrite<std::uint8_t[]>(text.size() / 4 * 3 + 1)};
    const int length = EVP_DecodeBlock(decoded.bytes.get(), reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    if (length < 0) return std::unexpected(std::string("base64 decode failed"));
    // EVP_DecodeBlock counts the padding as bytes.
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    decoded.size = static_cast<std::size_t>(length) - padding;
    return decoded;
}

Seconds baseline_read(std::uint16_t port, const Bytes& content) {
    auto session = connect(HOST, port);
    if (!session) return std::unexpected(error_text(session.error()));
    const std::string request = read_request();
    std::expected<Decoded, std::string> decoded;
    auto seconds = timed([&]() -> std::expected<void, std::string> {
        if (auto sent = send_all(session->fd(), request.c_str(), request.size() + 1); !sent) return sent;
        auto reply = receive_messages(session->fd(), 2);
        if (!reply) return std::unexpected(reply.error());
        decoded = decode_block(*reply);
        if (!decoded) return std::unexpected(decoded.error());
        return {};
    });
    if (seconds && decoded) {
        const Bytes bytes(decoded->bytes.get(), decoded->bytes.get() + decoded->size);
        if (auto same = check_content(bytes, content); !same) return std::unexpected(same.error());
    }
    return seconds;
}

struct Transfer {
    const char* figure_name;
    const char* baseline_name;
    bench::PeerPlan (*plan)(std::size_t);
    Seconds (*operation)(std::uint16_t, const Bytes&);
    Seconds (*baseline)(std::uint16_t, const Bytes&);
};

int compare(const Transfer& transfer, std::size_t size, int rounds) {
    auto peer = bench::start_peer([&] { return transfer.plan(size); }, 2 * rounds);
    if (!peer) return std::fprintf(stderr, "%s\n", peer.error().c_str()), 1;
    const Bytes content = make_content(size);
    std::vector<double> operation_times, baseline_times;
    for (int round = 0; round < rounds; ++round) {
        auto operation = transfer.operation(peer->port, content);
        auto baseline = transfer.baseline(peer->port, content);
        if (!operation || !baseline) {
            std::fprintf(stderr, "%s failed: %s\n", transfer.figure_name,
                         (!operation ? operation : baseline).error().c_str());
            return 1;
        }
        operation_times.push_back(*operation);
        baseline_times.push_back(*baseline);
    }
    if (auto finished = bench::finish_peer(*peer); !finished)
        return std::fprintf(stderr, "%s\n", finished.error().c_str()), 1;
    bench::print_figure({.name = transfer.figure_name +
                                 (" " + std::to_string(size >> 20) + " MiB, median of " + std::to_string(rounds)),
                         .unit = "s",
                         .value = bench::median(operation_times),
                         .baseline = bench::median(baseline_times),
                         .target = 1.3,
                         .baseline_name = transfer.baseline_name});
    return 0;
}

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Runs `work` in a fresh forked process, so that nothing this process holds
// counts; its peak resident size in KiB, taken as the work ends, or an
// error when the work failed.
template <class Work>
std::expected<long, std::string> peak_in_fresh_process(Work work) {
    int result[2];
    if (::pipe(result) < 0) return std::unexpected(std::string("pipe failed"));
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(result[0]);
        const bool worked = work();
        const long peak = peak_rss_kib();
        if (!worked) _exit(1);
        _exit(::write(result[1], &peak, sizeof peak) == sizeof peak ? 0 : 1);
    }
    ::close(result[1]);
    long peak = 0;
    const bool got = child > 0 && ::read(result[0], &peak, sizeof peak) == sizeof peak;
    ::close(result[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    if (!got) return std::unexpected(std::string("the measuring process failed"));
    return peak;
}

// A peak that must stay under 64 MiB whatever the file's size.
void print_bounded_peak(const std::string& name, long peak_kib, std::size_t file_size) {
    bench::print_figure({.name = name,
                         .unit = "MiB",
                         .value = static_cast<double>(peak_kib) / 1024,
                         .baseline = static_cast<double>(file_size) / (1 << 20),
                         .target_on = bench::TargetOn::Value,
                         .target = 64,
                         .baseline_name = "the file size"});
}

// One store in a fresh process; returns its peak resident size in KiB.
std::expected<long, std::string> peak_of_store(std::size_t size, bool use_library) {
    return peak_in_fresh_process([&] {
        auto peer = bench::start_peer([&] { return store_plan(size); }, 1);
        if (!peer) return false;
        const Bytes content = make_content(size);
        auto stored = use_library ? library_store(peer->port, content) : baseline_store(peer->port, content);
        return stored.has_value() && bench::finish_peer(*peer);
    });
}

int peak(std::size_t size) {
    const auto library = peak_of_store(size, true);
    const auto baseline = peak_of_store(size, false);
    if (!library || !baseline) return std::fprintf(stderr, "peak: measuring failed\n"), 1;
    const double mib = static_cast<double>(size) / (1 << 20);
    bench::print_figure({.name = "peak memory of store_skin_file " + std::to_string(size >> 20) + " MiB",
                         .unit = "MiB",
                         .value = static_cast<double>(*library) / 1024,
                         .baseline = mib,
                         .target = 3,
                         .baseline_name = "the file size"});
    std::printf("  (for comparison: OpenSSL encode and send in a process of its own peaks at %.1f MiB)\n",
                static_cast<double>(*baseline) / 1024);
    return 0;
}

// A store of `size` bytes sent while its content is made piece by piece,
// as a deploy sends a big file it reads: the content is never whole in memory.
std::expected<void, std::string> streamed_store(std::uint16_t port, std::size_t size) {
    auto session = logged_in(port);
    if (!session) return std::unexpected(session.error());
    std::size_t made = 0;
    PieceReader read = [&made, size](std::span<std::uint8_t> into) -> std::expected<std::size_t, Error> {
        const std::size_t count = std::min(into.size(), size - made);
        for (std::size_t i = 0; i < count; ++i, ++made)
            into[i] = static_cast<std::uint8_t>((made * 131) ^ (made >> 13));
        return count;
    };
    const StoreStream store = store_skin_file_stream(*session, SKIN, FILE_NAME, size, std::move(read));
    Dispatcher dispatcher(*session);
    auto ticket = dispatcher.send(store);
    if (!ticket) return std::unexpected(error_text(ticket.error()));
    if (auto reply = dispatcher.collect(*ticket); !reply) return std::unexpected(error_text(reply.error()));
    return {};
}

// The streamed store's peak in a fresh process, against a bound of its own:
// it must not grow with the file.
int streamed_peak(std::size_t size) {
    const auto peak = peak_in_fresh_process([size] {
        auto peer = bench::start_peer([&] { return store_plan(size); }, 1);
        return peer && streamed_store(peer->port, size).has_value() && bench::finish_peer(*peer);
    });
    if (!peak) return std::fprintf(stderr, "stream-peak: measuring failed\n"), 1;
    print_bounded_peak("peak memory of a streamed store of " + std::to_string(size >> 20) +
                           " MiB (the deploy's way of sending a big file)",
                       *peak, size);
    return 0;
}

// The server's peak resident size in KiB, from its VmHWM.
long server_peak_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

// The real development server's peak while it takes in one streamed store
// of `size` bytes: it writes the file as it comes and must not grow with it.
int server_peak(std::size_t size) {
    test::DevServerOptions options;
    options.user = "bench";
    options.password = "bench";
    auto server = test::DevServer::start(options);
    {
        auto session = logged_in(server.port());
        if (!session || !create_skin(*session, SKIN)) return std::fprintf(stderr, "server-peak: no skin\n"), 1;
    }
    const long before = server_peak_kib(server.pid());
    if (auto stored = streamed_store(server.port(), size); !stored)
        return std::fprintf(stderr, "server-peak: %s\n", stored.error().c_str()), 1;
    const long peak = server_peak_kib(server.pid());
    if (before < 0 || peak < 0) return std::fprintf(stderr, "server-peak: measuring failed\n"), 1;
    print_bounded_peak(
        "peak memory of the real qvs-devserver taking in a store of " + std::to_string(size >> 20) + " MiB", peak,
        size);
    std::printf("  (the server's peak before the store: %.1f MiB)\n", static_cast<double>(before) / 1024);
    return 0;
}

// Writes `size` bytes of make_content's pattern to `path`, a MiB at a time:
// the bench process itself stays small, as the pull's does.
bool write_pattern_file(const std::filesystem::path& path, std::size_t size) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::vector<char> piece(std::size_t{1} << 20);
    for (std::size_t at = 0; at < size; at += piece.size()) {
        const std::size_t count = std::min(piece.size(), size - at);
        for (std::size_t i = 0; i < count; ++i) piece[i] = static_cast<char>(((at + i) * 131) ^ ((at + i) >> 13));
        out.write(piece.data(), static_cast<std::streamsize>(count));
    }
    return static_cast<bool>(out);
}

// Whether the two files hold the same bytes, read a MiB at a time.
bool same_files(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::ifstream in_a(a, std::ios::binary), in_b(b, std::ios::binary);
    std::vector<char> piece_a(std::size_t{1} << 20), piece_b(piece_a.size());
    while (in_a && in_b) {
        in_a.read(piece_a.data(), static_cast<std::streamsize>(piece_a.size()));
        in_b.read(piece_b.data(), static_cast<std::streamsize>(piece_b.size()));
        if (in_a.gcount() != in_b.gcount() ||
            !std::equal(piece_a.begin(), piece_a.begin() + in_a.gcount(), piece_b.begin()))
            return false;
    }
    return in_a.eof() && in_b.eof();
}

// The real pull job, run_pull as pelter and pelter-gui run it, pulling the
// skin of `server` into `dir`; true when every file was written. A file of
// more than 768 MiB needs a bigger message limit than the default (pelter
// --max-reply), and, as the server reads it whole before it answers, more
// time than the 20 s a reply may take by default.
bool pull_all(const test::DevServer& server, const std::filesystem::path& dir, std::size_t size) {
    Timeouts timeouts;
    timeouts.max_reply = std::max(timeouts.max_reply, base64_encoded_size(size) + (std::size_t{1} << 20));
    timeouts.receive = std::chrono::minutes(5);
    const PullRequest request{.job = JobRequest{.skin_name = std::string(SKIN),
                                                .source_dir = {},
                                                .server = server.host(),
                                                .user = server.user(),
                                                .password = server.password(),
                                                .port = server.port(),
                                                .timeouts = timeouts},
                              .dir = dir.string()};
    bool complete = false;
    run_pull(request, EventSink<PullEvent>([&complete](PullEvent event) {
                 if (const auto* done = std::get_if<PullEvent::Done>(&event.value))
                     complete = done->errors == 0 && done->written == done->total;
                 if (const auto* failed = std::get_if<PullEvent::FileFailed>(&event.value))
                     std::fprintf(stderr, "pull-peak: %s: %s\n", failed->name.c_str(),
                                  error_text(failed->error).c_str());
                 if (const auto* failed = std::get_if<PullEvent::Failed>(&event.value))
                     std::fprintf(stderr, "pull-peak: %s\n", error_text(failed->error).c_str());
             }));
    return complete;
}

// The pull's peak in a fresh process, pulling one file of `size` bytes from
// the real development server: it must not grow with the file.
int pull_peak(std::size_t size) {
    const test::TempDir skin;
    const test::TempDir target;
    if (!write_pattern_file(skin.path() / FILE_NAME, size)) return std::fprintf(stderr, "pull-peak: no file\n"), 1;
    test::DevServerOptions options;
    options.import_skins = {{std::string(SKIN), skin.path()}};
    const auto server = test::DevServer::start(options);
    const auto peak = peak_in_fresh_process([&] { return pull_all(server, target.path(), size); });
    if (!peak) return std::fprintf(stderr, "pull-peak: the pull failed\n"), 1;
    if (!same_files(skin.path() / FILE_NAME, target.path() / FILE_NAME))
        return std::fprintf(stderr, "pull-peak: the pulled file differs\n"), 1;
    print_bounded_peak("peak memory of the pull job pulling one file of " + std::to_string(size >> 20) +
                           " MiB from the real qvs-devserver",
                       *peak, size);
    return 0;
}

const Transfer STORE{"store_skin_file", "OpenSSL Base64-encode + send to the same peer", store_plan, library_store,
                     baseline_store};
const Transfer READ{"read_skin_file", "receive the same bytes + OpenSSL Base64-decode", read_plan, library_read,
                    baseline_read};

int usage() {
    std::fputs(
        "usage: pelter-transfer-bench store|read SIZE_MIB [ROUNDS] | peak|stream-peak|server-peak|pull-peak SIZE_MIB\n",
        stderr);
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) return usage();
    const std::string mode = argv[1];
    const double size_mib = std::atof(argv[2]);
    const int rounds = argc == 4 ? std::atoi(argv[3]) : 5;
    if (size_mib <= 0 || rounds <= 0) return usage();
    const auto size = static_cast<std::size_t>(size_mib * (1 << 20));
    if (mode == "store") return compare(STORE, size, rounds);
    if (mode == "read") return compare(READ, size, rounds);
    if (mode == "peak") return peak(size);
    if (mode == "stream-peak") return streamed_peak(size);
    if (mode == "server-peak") return server_peak(size);
    if (mode == "pull-peak") return pull_peak(size);
    return usage();
}
