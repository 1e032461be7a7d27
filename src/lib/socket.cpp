/*
 * Opens a TCP connection to an already parsed address within a time limit and hands back the bare
 * descriptor. The connect is started in non-blocking mode, because a blocking one could not be
 * held to the caller's limit, and the wait for its outcome is done separately. A failing step
 * returns an Error, and the guard closes the socket on the way out.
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
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
    // O_NONBLOCK changes.
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (fcntl(fd, F_SETFL, wanted) < 0) return std::unexpected(last_os_error());
    return {};
}

// Waits for a non-blocking connect to finish, within `limit`.
std::expected<void, Error> wait_connected(int fd, std::chrono::milliseconds limit) {
    const auto revents = wait_until(fd, POLLOUT, std::chrono::steady_clock::now() + limit);
    if (!revents) return std::unexpected(std::move(revents.error()));
    if (*revents == 0) return std::unexpected(make_error(ErrorKind::Transport, "connection timed out"));
    if (*revents & (POLLHUP | POLLERR)) {
        int error = 0;
        socklen_t length = sizeof error;
        // Poll tells only that the attempt ended; SO_ERROR holds the reason, such as ECONNREFUSED.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0)
            return std::unexpected(last_os_error());
        if (error != 0) return std::unexpected(transport_error(error));
        return std::unexpected(make_error(ErrorKind::Transport, "no error set after POLLHUP"));
    }
    return {};
}

std::expected<void, Error> start_connection(int fd, const SocketAddress& address,
                                                  std::chrono::milliseconds limit) {
    if (auto set = set_blocking(fd, false); !set) return set;
    const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage),
                                 address.length);
    // Saved at once, since the fcntl calls in set_blocking may overwrite errno.
    const int error = errno;
    // Blocking mode returns before the wait; a connect already under way carries on regardless.
    if (auto set = set_blocking(fd, true); !set) return set;
    if (result == 0) return {};
    if (error != EINPROGRESS) return std::unexpected(transport_error(error));
    return wait_connected(fd, limit);
}

// Closes `fd` unless released; keeps the failure paths short.
struct FdGuard {
    int fd;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
    // Leaves -1 behind, so the destructor then closes nothing.
    int release() { return std::exchange(fd, -1); }
};

}  // namespace

// On success the caller owns the descriptor, which is in blocking mode, and must close it.
std::expected<int, Error> connect_socket(const SocketAddress& address, std::chrono::milliseconds limit) {
    FdGuard socket_fd{::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (socket_fd.fd < 0) return std::unexpected(last_os_error());
    // Requests are sent back to back without waiting for replies: a small
    // one must not wait for the acknowledgement of the one before it.
    const int on = 1;
    if (::setsockopt(socket_fd.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        return std::unexpected(last_os_error());
    if (auto connected = start_connection(socket_fd.fd, address, limit); !connected)
        return std::unexpected(std::move(connected.error()));
    return socket_fd.release();
}

}  // namespace pelter
