/*
 * Sorts a new connection by its first byte, peeked and left in the socket, so that the TLS
 * handshake still reads its record whole; a plain client gets a readable refusal instead, and one
 * deadline covers both the wait and the handshake.
 */
#include "apps/qvs-devserver/tls_accept.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace pelter::devserver {
namespace {

using Clock = std::chrono::steady_clock;

// The first byte of every TLS connection: a handshake record.
constexpr unsigned char TLS_HANDSHAKE_RECORD = 0x16;

enum class FirstByte { Tls, Plain, Nothing };

// Waits for the client's first byte without taking it.
FirstByte first_byte(int fd, Clock::time_point deadline) {
    while (true) {
        // Rounded up: 0.4 ms left polls for 1 ms, where rounding down would give 0 and end the
        // wait early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return FirstByte::Nothing;
        pollfd entry{fd, POLLIN, 0};
        // The cap keeps the count within poll's int; a wait of 150 s takes three rounds, each
        // measuring the time left anew.
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (ready < 0 && errno != EINTR) return FirstByte::Nothing;
        if (ready <= 0) continue;
        unsigned char byte = 0;
        const ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got == 1) return byte == TLS_HANDSHAKE_RECORD ? FirstByte::Tls : FirstByte::Plain;
        // Zero means the client closed without sending; EAGAIN, a wake-up with nothing to read,
        // goes back to polling.
        if (got == 0 || (errno != EAGAIN && errno != EINTR)) return FirstByte::Nothing;
    }
}

}  // namespace

std::expected<std::unique_ptr<Stream>, std::string> accept_tls(const TlsServerContext& context, int fd,
                                                               Clock::time_point deadline) {
    switch (first_byte(fd, deadline)) {
        case FirstByte::Tls: break;
        case FirstByte::Plain: {
            static constexpr char REFUSAL[] = "<response errorText=\"TLS required on this port\"/>";
            ::send(fd, REFUSAL, sizeof REFUSAL, MSG_NOSIGNAL | MSG_DONTWAIT);  // with its zero byte
            ::close(fd);
            return std::unexpected(std::string("plain TCP on the TLS port"));
        }
        case FirstByte::Nothing: ::close(fd); return std::unexpected(std::string("no TLS handshake began"));
    }
    // From here on `fd` is not closed in this function, even when the handshake fails.
    auto stream = start_tls_server(context, fd, deadline);
    if (!stream) return std::unexpected(std::move(stream.error()));
    return stream;
}

}  // namespace pelter::devserver
