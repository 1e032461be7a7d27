#include "fed_session.hpp"

#include "fuzz_check.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace fuzz {
namespace {

// Room for the largest input with its per-record overhead; the kernel caps
// it at its own maximum, and whatever does not fit is simply not sent.
constexpr int SEND_BUFFER_BYTES = 4 << 20;

void set_receive_timeout(int fd) {
    // Everything is queued before the first read, so a read never waits; the
    // time-out only keeps a broken harness from hanging.
    timeval timeout{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

}  // namespace

FedSession::~FedSession() {
    session = pelter::Session(-1);
    if (peer_fd >= 0) ::close(peer_fd);
}

void feed(FedSession& fed, const ChunkedStream& stream) {
    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0);
    fed.session = pelter::Session(fds[0], pelter::Timeouts{.max_reply = MAX_REPLY});
    fed.peer_fd = fds[1];
    set_receive_timeout(fds[0]);
    const int size = SEND_BUFFER_BYTES;
    if (setsockopt(fds[1], SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);

    std::size_t sent = 0;
    for (const std::string_view chunk : stream.chunks) {
        if (::send(fds[1], chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
            static_cast<ssize_t>(chunk.size()))
            break;
        sent += chunk.size();
    }
    fed.fed = stream.bytes.substr(0, sent);
    ::shutdown(fds[1], SHUT_WR);
}

std::vector<std::string> take_sent(FedSession& fed) {
    std::vector<std::string> records;
    std::string record(1 << 16, '\0');
    while (true) {
        const ssize_t got = ::recv(fed.peer_fd, record.data(), record.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (got <= 0) break;
        FUZZ_CHECK(static_cast<std::size_t>(got) <= record.size());
        records.emplace_back(record.data(), static_cast<std::size_t>(got));
    }
    return records;
}

}  // namespace fuzz
