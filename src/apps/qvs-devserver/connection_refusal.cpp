#include "apps/qvs-devserver/connection_refusal.hpp"

#include "apps/qvs-devserver/request_log.hpp"
#include "apps/qvs-devserver/tls_accept.hpp"
#include "apps/qvs-devserver/xml_element.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

namespace pelter::devserver {
namespace {

using Clock = std::chrono::steady_clock;

// How long a refused client has to take the reply and hang up itself.
constexpr auto REFUSAL_LINGER = std::chrono::seconds(2);

std::string refusal_reply(std::string_view reason) {
    std::string reply = "<response errorText=\"" + attribute_escaped(reason) + "\"/>";
    reply += '\0';
    return reply;
}

// Ends the connection after the reply without losing it: closing a socket
// with unread bytes makes the kernel send a reset, which may overtake the
// reply in the client's receive queue. So the end is sent first, and what
// the client still sends is read and dropped until it hangs up too.
void close_lingering(int fd, Clock::time_point until) {
    ::shutdown(fd, SHUT_WR);
    char scratch[4096];
    while (true) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) break;
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t got = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
    ::close(fd);
}

void refuse_after_handshake(const TlsServerContext& context, int fd, const std::string& reply,
                            const std::string& label) {
    // The stream closes its descriptor when it ends; this one keeps the
    // socket open for the lingering close.
    const int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    auto stream = accept_tls(context, fd, Clock::now() + REFUSAL_HANDSHAKE_TIME);
    if (!stream) {
        log_line(label + " closed: " + stream.error());
        if (kept >= 0) ::close(kept);
        return;
    }
    const std::string_view parts[] = {reply};
    (void)(*stream)->write(parts, std::chrono::milliseconds(REFUSAL_HANDSHAKE_TIME));
    (*stream)->close();  // with TLS's own goodbye
    if (kept >= 0) close_lingering(kept, Clock::now() + REFUSAL_LINGER);
}

void refuse_in_plain(int fd, const std::string& reply) {
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
}

}  // namespace

void refuse_connection(Server& server, int fd, std::string_view reason, const std::string& label) {
    std::string reply = refusal_reply(reason);
    if (!server.tls) return refuse_in_plain(fd, reply);
    if (server.tls_refusals.fetch_add(1) >= MAX_TLS_REFUSALS) {
        server.tls_refusals.fetch_sub(1);
        log_line(label + " closed unanswered: too many refusals at once");
        ::close(fd);
        return;
    }
    try {
        std::thread([&server, fd, reply = std::move(reply), label] {
            refuse_after_handshake(*server.tls, fd, reply, label);
            server.tls_refusals.fetch_sub(1);
        }).detach();
    } catch (const std::system_error&) {
        server.tls_refusals.fetch_sub(1);
        ::close(fd);
    }
}

}  // namespace pelter::devserver
