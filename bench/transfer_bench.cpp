// Timing of the big transfers: storing and reading back a file of SIZE MiB,
// and receiving one message of SIZE MiB. The peer that plays the server runs
// in a child process, so the peak memory reported is the client's alone.
//
// usage: pelter-transfer-bench store|read|receive SIZE_MIB
// One operation per process, so that peaks of different operations do not mix.
#include "obfuscate.hpp"
#include "pelter/base64.hpp"
#include "pelter/command.hpp"
#include "pelter/session.hpp"
#include "pelter/skins.hpp"
#include "pelter/text.hpp"
#include "stored_words.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace pelter;

constexpr std::string_view SKIN = "bench";
constexpr std::string_view FILE_NAME = "big.bin";

std::uint8_t content_byte(std::size_t i) { return static_cast<std::uint8_t>((i * 131) ^ (i >> 13)); }

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::string id_of(std::string_view request) {
    const std::size_t start = request.find("id=\"");
    if (start == std::string_view::npos) return {};
    return std::string(request.substr(start + 4, request.find('"', start + 4) - start - 4));
}

std::string with_zero(std::string text) {
    text += '\0';
    return text;
}

// The server side: answers the login, then the one command of the run. Its
// big replies are made before it reports ready on `ready_fd`, so that their
// making is not timed.
[[noreturn]] void serve(int listener, int ready_fd, const std::string& op, std::size_t size) {
    std::string big;
    if (op == "receive") {
        big.assign(size, 'm');
        big += '\0';
    } else if (op == "read") {
        Bytes data(size);
        for (std::size_t i = 0; i < size; ++i) data[i] = content_byte(i);
        big = "[" + base64_encode(data) + "]</cliResult>";
    }
    if (write(ready_fd, "r", 1) != 1) _exit(2);
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) _exit(2);
    if (op == "receive") _exit(send_all(fd, big) ? 0 : 3);
    std::string pending;
    std::size_t scanned = 0;
    std::vector<char> chunk(1 << 20);
    for (int index = 0;;) {
        const ssize_t got = recv(fd, chunk.data(), chunk.size(), 0);
        if (got <= 0) _exit(0);
        pending.append(chunk.data(), static_cast<std::size_t>(got));
        std::size_t zero;
        while ((zero = pending.find('\0', scanned)) != std::string::npos) {
            const std::string_view request(pending.data(), zero);
            const std::string id = id_of(request);
            std::string reply;
            if (index++ == 2 && op == "read") {
                if (request != reveal_format(REQ_CLI, {id, xml_escape(reveal_format(
                                                               CMD_READ_SKIN_FILE, {SKIN, FILE_NAME}))}))
                    _exit(4);
                if (!send_all(fd, "<cliResult id=\"" + id + "\">") || !send_all(fd, big) ||
                    !send_all(fd, std::string_view("", 1)))
                    _exit(6);
            } else if (index == 3 && op == "store") {
                const std::string head = reveal_format(
                    REQ_CLI, {id, xml_escape(reveal_format(CMD_STORE_SKIN_FILE, {SKIN, FILE_NAME, ""}))});
                if (request.size() != head.size() + base64_encoded_size(size)) _exit(5);
            }
            reply += with_zero("<response id=\"" + id + "\"/>");
            if (!send_all(fd, reply)) _exit(6);
            pending.erase(0, zero + 1);
            scanned = 0;
        }
        scanned = pending.size();
    }
}

int run(const std::string& op, std::size_t size, std::uint16_t port) {
    const long before = peak_rss_kib();
    double seconds = 0;
    const auto clock_start = [&] { return std::chrono::steady_clock::now(); };
    auto session = connect("127.0.0.1", port);
    if (!session) {
        std::fprintf(stderr, "%s\n", session.error().c_str());
        return 1;
    }
    if (op == "receive") {
        const auto start = clock_start();
        auto message = receive_message(*session);
        seconds = std::chrono::duration<double>(clock_start() - start).count();
        if (!message || message->size() != size) {
            std::fprintf(stderr, "receive failed: %s\n", message ? "wrong size" : message.error().c_str());
            return 1;
        }
    } else {
        if (auto logged_in = login(*session, "bench", "bench"); !logged_in) {
            std::fprintf(stderr, "%s\n", logged_in.error().c_str());
            return 1;
        }
        if (op == "store") {
            Bytes content(size);
            for (std::size_t i = 0; i < size; ++i) content[i] = content_byte(i);
            const auto start = clock_start();
            auto stored = store_skin_file(*session, SKIN, FILE_NAME, content);
            seconds = std::chrono::duration<double>(clock_start() - start).count();
            if (!stored) {
                std::fprintf(stderr, "store failed: %s\n", stored.error().c_str());
                return 1;
            }
        } else {
            const auto start = clock_start();
            auto content = read_skin_file(*session, SKIN, FILE_NAME);
            seconds = std::chrono::duration<double>(clock_start() - start).count();
            if (!content) {
                std::fprintf(stderr, "read failed: %s\n", content.error().c_str());
                return 1;
            }
            for (std::size_t i = 0; i < size; ++i)
                if ((*content)[i] != content_byte(i) || content->size() != size) {
                    std::fprintf(stderr, "read back wrong content\n");
                    return 1;
                }
        }
    }
    const double mib = static_cast<double>(size) / (1 << 20);
    std::printf("%-7s %8.1f MiB  wall %8.3f s  %8.1f MiB/s  peak RSS %7.1f MiB (%.1f MiB at start)\n",
                op.c_str(), mib, seconds, mib / seconds, peak_rss_kib() / 1024.0, before / 1024.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: pelter-transfer-bench store|read|receive SIZE_MIB\n", stderr);
        return 64;
    }
    const std::string op = argv[1];
    const double size_mib = std::atof(argv[2]);
    if ((op != "store" && op != "read" && op != "receive") || size_mib <= 0) {
        std::fputs("usage: pelter-transfer-bench store|read|receive SIZE_MIB\n", stderr);
        return 64;
    }
    const auto size = static_cast<std::size_t>(size_mib * (1 << 20));

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) < 0 ||
        listen(listener, 1) < 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) < 0) {
        std::perror("listen");
        return 1;
    }
    int ready[2];
    if (pipe(ready) < 0) {
        std::perror("pipe");
        return 1;
    }
    const pid_t peer = fork();
    if (peer < 0) {
        std::perror("fork");
        return 1;
    }
    if (peer == 0) serve(listener, ready[1], op, size);
    close(listener);
    char byte;
    if (read(ready[0], &byte, 1) != 1) {
        std::fputs("peer did not start\n", stderr);
        return 1;
    }
    const int result = run(op, size, ntohs(address.sin_port));
    int status = 0;
    waitpid(peer, &status, 0);
    if (result == 0 && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        std::fprintf(stderr, "peer failed (status %d)\n", status);
        return 1;
    }
    return result;
}
