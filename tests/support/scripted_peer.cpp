/*
 * Plays the server's side of a connection from a script, on a loopback port the system picks. One
 * thread accepts connections and serves them one after another: bytes go through a framer, each
 * whole request is recorded and handed to the script, and the script's answer is written back
 * piece by piece. The test's thread shares the request list and the counters with it under mutex_.
 * The stop byte is never read from its pipe, so each later poll on that pipe still sees it.
 */
#include "scripted_peer.hpp"

#include "pelter/framer.hpp"
#include "pelter/socket_stream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pelter::test {

// Each text gets its own zero byte: "a" and "b" become one piece of four bytes.
PeerAnswer messages(std::initializer_list<std::string_view> texts, bool close) {
    std::string piece;
    for (const auto text : texts) piece += msg(text);
    return PeerAnswer{{piece}, close};
}

// The text goes out as given, with no zero byte added. Three characters make three pieces with two
// pauses between them.
PeerAnswer trickle(std::string_view text, std::chrono::milliseconds pause) {
    PeerAnswer answer{{}, false, pause};
    for (const char c : text) answer.pieces.emplace_back(1, c);
    return answer;
}

// The separate with_error flag lets a test send an empty errorText attribute, which differs from
// sending none.
std::string response(std::string_view id, std::string_view error_text, bool with_error) {
    std::string text = "<response id=\"" + std::string(id) + "\"";
    if (with_error) text += " errorText=\"" + std::string(error_text) + "\"";
    return text + "/>";
}

std::string cli_result_message(std::string_view id, std::string_view result) {
    return "<cliResult id=\"" + std::string(id) + "\">" + std::string(result) + "</cliResult>";
}

// The offset 4 is the length of id=" itself. In <request id="7"/> the match starts at 9, the value
// at 13 and the closing quote is at 14, so the length is 14 - 9 - 4 = 1.
std::string request_id(std::string_view request) {
    const std::size_t start = request.find("id=\"");
    if (start == std::string_view::npos) return {};
    const std::size_t end = request.find('"', start + 4);
    return std::string(request.substr(start + 4, end - start - 4));
}

// The index restarts with each connection, so every connection gets the answers from the first one
// on.
ScriptedPeer::Script ScriptedPeer::in_order(std::vector<PeerAnswer> answers) {
    return [answers = std::move(answers)](std::size_t index, const std::string&) {
        return index < answers.size() ? answers[index] : PeerAnswer{};
    };
}

ScriptedPeer::Script ScriptedPeer::accept_all() {
    return [](std::size_t, const std::string& request) { return PeerAnswer{{msg(response(request_id(request)))}}; };
}

LoopbackAddress loopback_address(int family) {
    LoopbackAddress address;
    if (family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        address.length = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.length = sizeof *v4;
    }
    return address;
}

std::uint16_t LoopbackAddress::port() const {
    return ntohs(storage.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port
                                               : reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
}

// Any failure returns before listener_ is set, which leaves ok() false and no thread running. The
// thread starts last because serve() uses both the listener and the stop pipe.
ScriptedPeer::ScriptedPeer(Script script, PeerAnswer greeting, int family, int receive_buffer)
    : script_(std::move(script)), greeting_(std::move(greeting)), family_(family) {
    if (pipe2(stop_pipe_, O_CLOEXEC) < 0) return;
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // Set before listening: the connections accepted take it over.
    if (receive_buffer > 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer) < 0) {
        close(fd);
        return;
    }
    LoopbackAddress address = loopback_address(family);
    auto* where = reinterpret_cast<sockaddr*>(&address.storage);
    if (bind(fd, where, address.length) < 0 || listen(fd, 8) < 0 || getsockname(fd, where, &address.length) < 0) {
        close(fd);
        return;
    }
    port_ = address.port();
    listener_ = fd;
    thread_ = std::thread([this] { serve(); });
}

// The thread must be joined before the descriptors are closed, since it polls them until it sees
// the stop byte.
ScriptedPeer::~ScriptedPeer() {
    if (stop_pipe_[1] >= 0) {
        const char stop = 's';
        (void)!write(stop_pipe_[1], &stop, 1);
    }
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
    for (const int fd : stop_pipe_)
        if (fd >= 0) close(fd);
}

std::string ScriptedPeer::host() const { return family_ == AF_INET6 ? "[::1]" : "127.0.0.1"; }

std::vector<std::string> ScriptedPeer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t ScriptedPeer::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

// closed_ counts connections the peer has finished with, including those a script's answer closed.
// Earlier ones count too, as the condition is tested before waiting.
bool ScriptedPeer::wait_closed(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return closed_ >= count; });
}

void ScriptedPeer::serve() {
    while (true) {
        pollfd entries[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (poll(entries, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (entries[1].revents) return;
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Without TCP_NODELAY the system could hold back small pieces and merge them, and they
        // would not arrive apart.
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
            std::lock_guard lock(mutex_);
            ++connections_;
        }
        {
            SocketStream stream(fd);  // closed when it ends
            serve_connection(stream);
        }
        {
            // Counted only after the stream's scope has ended, so a waiting test finds the socket
            // already closed.
            std::lock_guard lock(mutex_);
            ++closed_;
        }
        changed_.notify_all();
    }
}

void ScriptedPeer::serve_connection(Stream& stream) {
    if (!send_answer(stream, greeting_) || greeting_.close) return;
    Framer framer;
    std::size_t index = 0;
    while (true) {
        std::string request;
        // Buffered requests are taken before polling: one read may bring several, and poll does
        // not report bytes that have already left the socket.
        if (framer.next(request) == Framer::Frame::Message) {
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            // The request is recorded before its answer is sent, and the lock is released by now,
            // so a script may itself call requests().
            const PeerAnswer answer = script_(index++, request);
            if (!send_answer(stream, answer) || answer.close) return;
            continue;
        }
        pollfd entries[2] = {{stream.native_handle(), POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (poll(entries, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (entries[1].revents) return;
        const auto got = framer.fill(stream, 65536);
        if (!got || got->status == ReadResult::Status::Ended) return;
    }
}

bool ScriptedPeer::send_answer(Stream& stream, const PeerAnswer& answer) {
    for (std::size_t i = 0; i < answer.pieces.size(); ++i) {
        if (i > 0) {
            // The pause ends early when the peer is stopped, so that a slow
            // script does not hold up the end of a test.
            pollfd stop{stop_pipe_[0], POLLIN, 0};
            // Zero means the pause ran out undisturbed; a stop or a poll error abandons the
            // remaining pieces.
            if (poll(&stop, 1, static_cast<int>(answer.pause.count())) != 0) return false;
        }
        const std::string_view piece[] = {answer.pieces[i]};
        if (!stream.write(piece, std::nullopt)) return false;
    }
    return true;
}

}  // namespace pelter::test
