/*
 * Forks a process that answers messages ended by a zero byte on a loopback socket. start_peer
 * listens before it forks, so the child inherits the socket, and returns once the child has sent a
 * ready byte. The child serves its connections in turn: short messages are answered whole, longer
 * ones are skipped with only their head kept, and answer chooses the reply. The child's exit
 * status carries the outcome to finish_peer.
 */
#include "loopback_peer.hpp"

#include "pelter/framer.hpp"
#include "pelter/socket_stream.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pelter::bench {
namespace {

constexpr std::size_t HEAD_BYTES = 512;
// Messages up to this length are answered without a check of their length.
constexpr std::size_t SMALL_MESSAGE_BYTES = 4096;
constexpr std::size_t RECEIVE_CHUNK = 1 << 20;

bool send_all(Stream& stream, std::string_view bytes) {
    const std::string_view parts[] = {bytes};
    return stream.write(parts, std::nullopt).has_value();
}

// The 4 is the length of id=" itself: in <request id="7"> the match starts at 9, the value at 13,
// and the quote found at 14 ends it. Without a complete id in HEAD the result is empty.
std::string id_of(std::string_view head) {
    const std::size_t start = head.find("id=\"");
    if (start == std::string_view::npos) return {};
    const std::size_t end = head.find('"', start + 4);
    if (end == std::string_view::npos) return {};
    return std::string(head.substr(start + 4, end - start - 4));
}

// HEAD is the whole message or, for a skipped one, its first bytes; LENGTH is the full size either
// way. So big_request can match only if it is short enough not to be skipped. It is compared
// first, and its length need not be listed.
bool answer(Stream& stream, const PeerPlan& plan, std::string_view head, std::uint64_t length) {
    if (length == plan.big_request.size() && head == plan.big_request) return send_all(stream, plan.big_reply);
    if (length > SMALL_MESSAGE_BYTES &&
        std::ranges::find(plan.big_message_lengths, length) == plan.big_message_lengths.end())
        _exit(5);
    std::string reply = "<response id=\"" + id_of(head) + "\"/>";
    // Appended as a character, since a zero byte inside the literal would end the string there.
    reply += '\0';
    return send_all(stream, reply);
}

void serve_connection(Stream& stream, const PeerPlan& plan) {
    // A message longer than its first bytes is skipped, those kept: the peer
    // holds no big message.
    Framer framer(HEAD_BYTES);
    std::string head;
    while (true) {
        std::string message;
        switch (framer.next(message)) {
            case Framer::Frame::Message:
                if (!answer(stream, plan, message, message.size())) return;
                continue;
            // The head is kept in a variable outside the loop, because the rest of the message may
            // take many reads before Skipped reports its end.
            case Framer::Frame::TooLarge: head = framer.skip_message(HEAD_BYTES); continue;
            case Framer::Frame::Skipped:
                if (!answer(stream, plan, head, framer.skipped_bytes())) return;
                continue;
            // This break leaves only the switch. The other cases continue, so messages already
            // received are all answered before the next read.
            case Framer::Frame::Incomplete: break;
        }
        // Read first and wait only when nothing was there: most reads of a big
        // message find bytes waiting.
        const auto got = framer.fill(stream, RECEIVE_CHUNK);
        // A read error or the client closing ends this connection only; the peer goes on to the
        // next.
        if (!got || got->status == ReadResult::Status::Ended) return;
        if (got->status == ReadResult::Status::NothingYet && !stream.wait_readable(std::nullopt)) return;
    }
}

// The ready byte is sent once the plan exists. _exit skips the exit handlers and stdio buffers
// copied from the parent, so its pending output is not printed twice.
[[noreturn]] void run_peer(int listener, int ready_fd, const PeerPlan& plan) {
    if (::write(ready_fd, "r", 1) != 1) _exit(2);
    for (int served = 0; served < plan.connections; ++served) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) _exit(3);
        SocketStream stream(fd);
        serve_connection(stream, plan);
    }
    _exit(0);
}

// PORT is set only on success.
std::expected<int, std::string> loopback_listener(std::uint16_t& port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) < 0 ||
        ::listen(listener, 4) < 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) < 0)
        return std::unexpected(std::string("listen: ") + std::strerror(errno));
    port = ntohs(address.sin_port);
    return listener;
}

}  // namespace

std::expected<Peer, std::string> start_peer(const std::function<PeerPlan()>& make_plan, int connections) {
    Peer peer;
    const auto listener = loopback_listener(peer.port);
    if (!listener) return std::unexpected(listener.error());
    int ready[2];
    if (::pipe(ready) < 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    peer.pid = ::fork();
    if (peer.pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
    if (peer.pid == 0) {
        ::close(ready[0]);
        // Built after the fork, so the memory of a big reply counts for the peer, not the client.
        PeerPlan plan = make_plan();
        plan.connections = connections;
        run_peer(*listener, ready[1], plan);
    }
    ::close(*listener);
    ::close(ready[1]);
    char byte = 0;
    // If the child ends before it is ready, the last write end closes and the read returns 0
    // instead of blocking. That needs the parent's own write end closed first.
    const bool started = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!started) return std::unexpected(std::string("the peer did not start"));
    return peer;
}

// Blocks until the peer has served its full number of connections, and may be called once per
// peer, as waitpid reaps it. The number in the message is the raw wait status: exit code 5 shows
// as 1280.
std::expected<void, std::string> finish_peer(const Peer& peer) {
    int status = 0;
    if (::waitpid(peer.pid, &status, 0) < 0) return std::unexpected(std::string("waitpid failed"));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::unexpected("the peer failed (status " + std::to_string(status) + ")");
    return {};
}

}  // namespace pelter::bench
