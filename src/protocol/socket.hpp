// Setting up the socket of a session, and waiting on it.
#pragma once

#include "address.hpp"
#include "pelter/stream.hpp"

#include <chrono>
#include <expected>
#include <string>

namespace pelter {

// Waits until `fd` reports one of `events` (or a hang-up or error), or until
// `deadline`: gives the events reported, none when the deadline came first.
// The time left is computed afresh before each wait (in milliseconds, rounded
// down, at least 1), so that a wait cut short by a signal goes on with what
// is left.
std::expected<short, Error> wait_until(int fd, short events, Deadline deadline);

// Waits until `fd` can be written to (or reports a hang-up or error), or
// until `deadline`, as wait_until does; meanwhile, while `reader` is given
// and wants to, calls it whenever bytes have come to be read.
std::expected<short, Error> wait_writable(int fd, Deadline deadline, const ReadWhileWaiting& reader);

// A blocking TCP socket connected to `address` within `limit`; the error
// is the system's reason, without the address.
std::expected<int, Error> connect_socket(const SocketAddress& address, std::chrono::milliseconds limit);

// A connection begun and not waited for: a blocking socket, connected
// already or on its way (poll it for POLLOUT, then ask connect_outcome).
// The caller owns `fd`.
struct StartedConnect {
    int fd;
    bool connected;
};
std::expected<StartedConnect, Error> start_connect(const SocketAddress& address);

// What became of a connection on its way once poll reported `revents` for
// it: connected, or the socket's pending error. Does not close `fd`.
std::expected<void, Error> connect_outcome(int fd, short revents);

}  // namespace pelter
