/*
 * Waits on, reads from and writes to a connected socket, with deadlines kept by poll and not by
 * socket options. wait_until is the base of the other waits: wait_readable asks it for input, and
 * wait_writable loops over it while letting a reader take incoming bytes. SocketStream::write
 * sends its parts with sendmsg and, given a stall limit, turns to wait_writable when the socket is
 * full.
 */
#include "pelter/socket_stream.hpp"

#include "socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

namespace pelter {

namespace {

Error transport_error(int number) { return system_error(ErrorKind::Transport, number); }

}  // namespace

std::expected<short, Error> wait_until(int fd, short events, Deadline deadline) {
    using Clock = std::chrono::steady_clock;
    pollfd entry{fd, events, 0};
    while (true) {
        // -1 makes poll wait without limit, which is the case of no deadline.
        int wait_ms = -1;
        if (deadline) {
            const auto now = Clock::now();
            if (now >= *deadline) return 0;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now);
            // With 0.4 ms left the count is 0, which would make poll return at once and the loop
            // spin, so it is raised to 1. With 2.9 ms left poll waits 2 ms, returns 0, and the
            // next round handles the rest. The upper bound keeps the value within int.
            wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, INT_MAX));
        }
        const int ready = poll(&entry, 1, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(transport_error(errno));
        }
        if (ready > 0) return entry.revents;
    }
}

std::expected<short, Error> wait_writable(int fd, Deadline deadline, const ReadWhileWaiting& reader) {
    bool reading = static_cast<bool>(reader);
    while (true) {
        const auto ready = wait_until(fd, static_cast<short>(POLLOUT | (reading ? POLLIN : 0)), deadline);
        // Room to write wins over waiting input when both are reported. Otherwise the reader runs
        // and its answer decides whether POLLIN is still asked for; once it declines, unread input
        // no longer wakes the wait. The deadline is a fixed point in time, so reading does not
        // extend it.
        if (!ready || *ready == 0 || (*ready & (POLLOUT | POLLHUP | POLLERR))) return ready;
        reading = reader();
    }
}

std::expected<bool, Error> SocketStream::wait_readable(Deadline deadline) {
    const auto ready = wait_until(fd_, POLLIN, deadline);
    if (!ready) return std::unexpected(ready.error());
    // A hang-up or error also counts as readable; the next read_some finds out which it is.
    return *ready != 0;
}

// Does not block: with no bytes there it gives NothingYet. `into` must have room, since a recv of
// length zero also gives 0, which is taken for the end.
std::expected<ReadResult, Error> SocketStream::read_some(std::span<char> into) {
    const ssize_t got = ::recv(fd_, into.data(), into.size(), MSG_DONTWAIT);
    if (got > 0) return ReadResult{ReadResult::Status::Received, static_cast<std::size_t>(got)};
    if (got == 0) return ReadResult{ReadResult::Status::Ended};
    const int error = errno;
    if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) return ReadResult{ReadResult::Status::NothingYet};
    return std::unexpected(transport_error(error));
}

std::expected<void, WriteFailure> SocketStream::write(std::span<const std::string_view> parts,
                                                      std::optional<std::chrono::milliseconds> stall,
                                                      const ReadWhileWaiting& reader) {
    // A message and its zero byte, mostly: no allocation for a few parts.
    constexpr std::size_t FEW_PARTS = 4;
    iovec few[FEW_PARTS];
    std::vector<iovec> many;
    iovec* pieces = few;
    if (parts.size() > FEW_PARTS) {
        many.resize(parts.size());
        pieces = many.data();
    }
    std::size_t count = 0;
    std::size_t left = 0;
    std::size_t written = 0;
    for (const std::string_view part : parts) {
        // Empty parts are left out, so each entry has bytes to send; if all are empty, the loop
        // below does not run and the write succeeds.
        if (part.empty()) continue;
        pieces[count++] = {const_cast<char*>(part.data()), part.size()};
        left += part.size();
    }
    msghdr header{};
    header.msg_iov = pieces;
    header.msg_iovlen = count;
    // With a stall limit the socket is never waited on inside sendmsg, so
    // that the wait is ours and has the limit.
    const int flags = MSG_NOSIGNAL | (stall ? MSG_DONTWAIT : 0);
    while (left > 0) {
        const ssize_t sent = ::sendmsg(fd_, &header, flags);
        if (sent < 0) {
            const int error = errno;
            if (error == EINTR) continue;
            if (!stall || (error != EAGAIN && error != EWOULDBLOCK))
                return std::unexpected(WriteFailure{false, transport_error(error), written});
            // The peer has the stall limit to take more bytes; a big message
            // may take longer as long as it keeps moving.
            const Deadline deadline = stall->count() > 0 ? Deadline(std::chrono::steady_clock::now() + *stall)
                                                         : std::nullopt;
            const auto ready = wait_writable(fd_, deadline, reader);
            if (!ready) return std::unexpected(WriteFailure{false, ready.error(), written});
            // The flag is true for this failure alone; `written` tells the caller how much of the
            // message has already gone out.
            if (*ready == 0) return std::unexpected(WriteFailure{true, {}, written});
            continue;
        }
        if (sent == 0)
            return std::unexpected(
                WriteFailure{false, make_error(ErrorKind::Transport, "failed to write whole buffer"), written});
        auto done = static_cast<std::size_t>(sent);
        left -= done;
        written += done;
        // Step past what was written.
        while (done > 0) {
            iovec& part = header.msg_iov[0];
            const std::size_t step = std::min(done, part.iov_len);
            part.iov_base = static_cast<char*>(part.iov_base) + step;
            part.iov_len -= step;
            done -= step;
            if (part.iov_len == 0 && header.msg_iovlen > 1) {
                ++header.msg_iov;
                --header.msg_iovlen;
            }
        }
    }
    return {};
}

void SocketStream::close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace pelter
