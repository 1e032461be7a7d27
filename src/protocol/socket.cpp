/*
 * Opens TCP sockets and reports how a connection attempt ended. start_connect begins the attempt
 * without waiting, wait_connected polls for its end, and connect_outcome turns the polled events
 * into success or an error; connect_socket chains the three. The socket is non-blocking just
 * around the connect call and is blocking again when handed out. Until then a guard owns the
 * descriptor, so an early return closes it.
 */
#include "socket.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace pelter {
namespace {

Error transport_error(int number) { return system_error(ErrorKind::Transport, number); }

Error last_os_error() { return transport_error(errno); }

std::expected<void, Error> set_blocking(int fd, bool blocking) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return std::unexpected(last_os_error());
    // The other status flags are read first and kept, because F_SETFL replaces the whole set.
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (fcntl(fd, F_SETFL, wanted) < 0) return std::unexpected(last_os_error());
    return {};
}

// Closes `fd` unless released; keeps the failure paths short.
struct FdGuard {
    int fd;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
    // Hands the descriptor to the caller and leaves -1 behind, which the destructor skips.
    int release() { return std::exchange(fd, -1); }
};

// Waits for a connection on its way, within `limit`.
std::expected<void, Error> wait_connected(int fd, std::chrono::milliseconds limit) {
    // A zero limit is no limit, as for every other wait of a session.
    const Deadline deadline = limit.count() > 0 ? Deadline(std::chrono::steady_clock::now() + limit) : std::nullopt;
    auto revents = wait_until(fd, POLLOUT, deadline);
    if (!revents) return std::unexpected(std::move(revents.error()));
    if (*revents == 0) return std::unexpected(make_error(ErrorKind::Transport, "connection timed out"));
    return connect_outcome(fd, *revents);
}

}  // namespace

std::expected<void, Error> connect_outcome(int fd, short revents) {
    // Without a hang-up or error event the connection counts as made, so call this after poll has
    // reported something, not on a timeout's 0.
    if ((revents & (POLLHUP | POLLERR)) == 0) return {};
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) return std::unexpected(last_os_error());
    if (error != 0) return std::unexpected(transport_error(error));
    return std::unexpected(make_error(ErrorKind::Transport, "no error set after POLLHUP"));
}

std::expected<StartedConnect, Error> start_connect(const SocketAddress& address) {
    FdGuard socket_fd{::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (socket_fd.fd < 0) return std::unexpected(last_os_error());
    // Requests are sent back to back without waiting for replies: a small
    // one must not wait for the acknowledgement of the one before it.
    const int on = 1;
    if (::setsockopt(socket_fd.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        return std::unexpected(last_os_error());
    if (auto set = set_blocking(socket_fd.fd, false); !set) return std::unexpected(std::move(set.error()));
    const int result = ::connect(socket_fd.fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length);
    // Saved at once, because the fcntl calls in set_blocking can overwrite errno before the result
    // is judged.
    const int error = errno;
    if (auto set = set_blocking(socket_fd.fd, true); !set) return std::unexpected(std::move(set.error()));
    // EINPROGRESS means that the attempt goes on in the background; the result then carries
    // connected = false and the caller has to wait.
    if (result != 0 && error != EINPROGRESS) return std::unexpected(transport_error(error));
    return StartedConnect{socket_fd.release(), result == 0};
}

std::expected<int, Error> connect_socket(const SocketAddress& address, std::chrono::milliseconds limit) {
    auto started = start_connect(address);
    if (!started) return std::unexpected(std::move(started.error()));
    // start_connect has given up ownership, so a new guard takes over for the wait; a timeout or
    // refusal closes the socket.
    FdGuard socket_fd{started->fd};
    if (!started->connected) {
        if (auto connected = wait_connected(socket_fd.fd, limit); !connected)
            return std::unexpected(std::move(connected.error()));
    }
    return socket_fd.release();
}

}  // namespace pelter
