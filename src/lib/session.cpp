#include "pelter/session.hpp"

#include "reply.hpp"
#include "pelter/text.hpp"
#include "pelter/utf8.hpp"
#include "stored_words.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <optional>
#include <utility>

namespace pelter {
namespace {

using Cause = SessionFailure::Cause;

// Bytes asked of the socket per read.
constexpr std::size_t READ_CHUNK = 8192;

std::string os_error_text(int error) {
    char buffer[256];
    // GNU strerror_r: returns the message, which may or may not be in `buffer`.
    const char* message = strerror_r(error, buffer, sizeof buffer);
    return std::string(message) + " (os error " + std::to_string(error) + ")";
}

std::string last_os_error() { return os_error_text(errno); }

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family() const { return storage.ss_family; }
};

// Dotted-decimal IPv4: four numbers 0..255, no leading zeros, nothing else.
std::optional<in_addr> parse_ipv4(std::string_view text) {
    std::uint32_t value = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (text.empty() || text.front() != '.') return std::nullopt;
            text.remove_prefix(1);
        }
        std::size_t digits = 0;
        while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9')
            ++digits;
        if (digits == 0 || digits > 3 || (digits > 1 && text[0] == '0')) return std::nullopt;
        unsigned number = 0;
        std::from_chars(text.data(), text.data() + digits, number);
        if (number > 255) return std::nullopt;
        value = (value << 8) | number;
        text.remove_prefix(digits);
    }
    if (!text.empty()) return std::nullopt;
    in_addr address{};
    address.s_addr = htonl(value);
    return address;
}

std::optional<std::uint32_t> parse_scope(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (const char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t scope = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), scope);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return scope;
}

std::optional<SocketAddress> parse_socket_address(std::string_view host, std::uint16_t port) {
    SocketAddress address;
    if (host.starts_with('[') && host.ends_with(']')) {
        std::string_view inner = host.substr(1, host.size() - 2);
        std::uint32_t scope = 0;
        if (const std::size_t percent = inner.find('%'); percent != std::string_view::npos) {
            const auto parsed = parse_scope(inner.substr(percent + 1));
            if (!parsed) return std::nullopt;
            scope = *parsed;
            inner = inner.substr(0, percent);
        }
        // inet_pton wants a terminated text; an address is short.
        if (inner.empty() || inner.size() > INET6_ADDRSTRLEN) return std::nullopt;
        const std::string text(inner);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
        if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) != 1) return std::nullopt;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        v6->sin6_scope_id = scope;
        address.length = sizeof(sockaddr_in6);
        return address;
    }
    const auto v4_address = parse_ipv4(host);
    if (!v4_address) return std::nullopt;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    v4->sin_addr = *v4_address;
    address.length = sizeof(sockaddr_in);
    return address;
}

// a.b.c.d:port, or [addr%scope]:port with the scope only when it is not 0.
std::string address_text(const SocketAddress& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.family() == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address.storage);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
    }
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    std::string out = "[" + std::string(text);
    if (v6->sin6_scope_id != 0) out += "%" + std::to_string(v6->sin6_scope_id);
    return out + "]:" + std::to_string(ntohs(v6->sin6_port));
}

std::expected<void, std::string> set_blocking(int fd, bool blocking) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return std::unexpected(last_os_error());
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (fcntl(fd, F_SETFL, wanted) < 0) return std::unexpected(last_os_error());
    return {};
}

using Clock = std::chrono::steady_clock;

// The deadline of a wait of `limit` that starts now; none for a zero limit.
Deadline deadline_after(std::chrono::milliseconds limit) {
    if (limit.count() <= 0) return std::nullopt;
    return Clock::now() + limit;
}

// Waits until `fd` reports one of `events` (or a hang-up or error), or until
// `deadline`: gives the events reported, none when the deadline came first.
// Before each wait the time left is computed afresh (in milliseconds, rounded
// down, at least 1), so that a wait cut short by a signal goes on with what
// is left.
std::expected<short, std::string> wait_until(int fd, short events, Deadline deadline) {
    pollfd entry{fd, events, 0};
    while (true) {
        int wait_ms = -1;
        if (deadline) {
            const auto now = Clock::now();
            if (now >= *deadline) return 0;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now);
            wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, INT_MAX));
        }
        const int ready = poll(&entry, 1, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_os_error());
        }
        if (ready > 0) return entry.revents;
    }
}

// Waits for a non-blocking connect to finish, within `limit`.
std::expected<void, std::string> wait_connected(int fd, std::chrono::milliseconds limit) {
    const auto revents = wait_until(fd, POLLOUT, Clock::now() + limit);
    if (!revents) return std::unexpected(std::move(revents.error()));
    if (*revents == 0) return std::unexpected(std::string("connection timed out"));
    if (*revents & (POLLHUP | POLLERR)) {
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0)
            return std::unexpected(last_os_error());
        if (error != 0) return std::unexpected(os_error_text(error));
        return std::unexpected(std::string("no error set after POLLHUP"));
    }
    return {};
}

std::expected<void, std::string> start_connection(int fd, const SocketAddress& address,
                                                  std::chrono::milliseconds limit) {
    if (auto set = set_blocking(fd, false); !set) return set;
    const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage),
                                 address.length);
    const int error = errno;
    if (auto set = set_blocking(fd, true); !set) return set;
    if (result == 0) return {};
    if (error != EINPROGRESS) return std::unexpected(os_error_text(error));
    return wait_connected(fd, limit);
}

// Closes `fd` unless released; keeps connect's failure paths short.
struct FdGuard {
    int fd;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// A time-out in seconds as the error texts show it: "20", "0.3", "1.25".
std::string seconds_text(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    std::string text = std::to_string(ms / 1000);
    if (const auto fraction = ms % 1000; fraction != 0) {
        std::string digits = std::to_string(1000 + fraction).substr(1);
        while (digits.back() == '0') digits.pop_back();
        text += "." + digits;
    }
    return text;
}

// Records a failure after which the session cannot be used, and gives its error.
std::unexpected<std::string> break_session(Session& session, SessionFailure::Cause cause,
                                           std::string error) {
    session.broken = SessionFailure{cause, error};
    return std::unexpected(std::move(error));
}

std::expected<void, std::string> still_usable(const Session& session) {
    if (session.broken) return std::unexpected(session.broken->error);
    return {};
}

// An error response that carries no request id at all: how a server refuses
// a whole connection (too many connections, say) before it closes.
std::optional<std::string> connection_refusal(std::string_view message) {
    if (!contains(message, "<response") || contains(message, "id=\"")) return std::nullopt;
    return error_text_of(message);
}

// The wait for the final reply to `id`, after its request has gone out. A
// connection refusal seen on the way is kept in `refusal`, when given.
std::expected<std::string, std::string> await_reply(Session& session, std::string_view id,
                                                    std::optional<std::string>* refusal) {
    const std::string marker = reply_marker(id);
    const Deadline deadline = reply_deadline(session);
    for (int count = 0; count < 200; ++count) {
        auto message = receive_message(session, deadline);
        if (!message) return message;
        if (!contains(*message, marker) || !contains(*message, "<response")) {
            if (refusal) {
                if (auto error = connection_refusal(*message)) *refusal = std::move(error);
            }
            continue;
        }
        if (auto error = error_text_of(*message)) {
            if (refusal) *refusal = *error;
            return std::unexpected("server error: " + *error);
        }
        return message;
    }
    return std::unexpected(std::string("no matching response after 200 messages"));
}

}  // namespace

std::optional<std::string> error_text_of(std::string_view reply) {
    constexpr std::string_view attribute = "errorText=\"";
    const std::size_t start = reply.find(attribute);
    if (start == std::string_view::npos) return std::nullopt;
    const std::size_t open = start + attribute.size();
    const std::size_t close = reply.find('"', open);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(reply.substr(open, close - open));
}

std::string reply_marker(std::string_view id) {
    std::string marker = "id=\"";
    marker += id;
    marker += '"';
    return marker;
}

std::vector<std::string_view> template_pieces(std::string_view pattern) {
    std::vector<std::string_view> pieces;
    std::size_t pos = 0;
    while (true) {
        const std::size_t hole = pattern.find("{}", pos);
        if (hole == std::string_view::npos) break;
        pieces.push_back(pattern.substr(pos, hole - pos));
        pos = hole + 2;
    }
    pieces.push_back(pattern.substr(pos));
    return pieces;
}

Session::Session(Session&& other) noexcept
    : buffer(std::move(other.buffer)),
      scanned(std::exchange(other.scanned, 0)),
      next_id(other.next_id),
      limits(other.limits),
      broken(std::move(other.broken)),
      fd_(std::exchange(other.fd_, -1)) {
    other.buffer.clear();
    other.broken.reset();
}

Session& Session::operator=(Session&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        buffer = std::move(other.buffer);
        other.buffer.clear();
        scanned = std::exchange(other.scanned, 0);
        next_id = other.next_id;
        limits = other.limits;
        broken = std::move(other.broken);
        other.broken.reset();
    }
    return *this;
}

Session::~Session() {
    if (fd_ >= 0) ::close(fd_);
}

std::string Session::take_id() { return std::to_string(next_id++); }

Deadline reply_deadline(const Session& session) { return deadline_after(session.limits.receive); }

std::expected<Session, std::string> connect(std::string_view host, std::uint16_t port,
                                            const Timeouts& timeouts) {
    const auto address = parse_socket_address(host, port);
    if (!address) return std::unexpected(std::string("bad address: invalid socket address syntax"));

    const auto failed = [&](std::string error) {
        return std::unexpected("connect " + address_text(*address) + ": " + error);
    };
    FdGuard socket_fd{::socket(address->family(), SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (socket_fd.fd < 0) return failed(last_os_error());
    if (auto connected = start_connection(socket_fd.fd, *address, timeouts.connect); !connected)
        return failed(std::move(connected.error()));
    // No socket time-outs: every send and receive waits in poll, with the
    // time left of its own deadline.
    return Session(socket_fd.release(), timeouts);
}

std::expected<void, std::string> send_message(Session& session, std::string_view message) {
    if (auto usable = still_usable(session); !usable) return usable;
    // The text and its closing zero byte go out together, without a copy.
    char zero = '\0';
    iovec parts[2] = {{const_cast<char*>(message.data()), message.size()}, {&zero, 1}};
    msghdr header{};
    header.msg_iov = parts;
    header.msg_iovlen = 2;
    std::size_t left = message.size() + 1;
    while (left > 0) {
        const ssize_t sent = ::sendmsg(session.fd(), &header, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            const int error = errno;
            if (error == EINTR) continue;
            if (error != EAGAIN && error != EWOULDBLOCK)
                return break_session(session, Cause::ConnectionLost, "write: " + os_error_text(error));
            // The peer has the send time-out to take more bytes; a big
            // message may take longer as long as it keeps moving.
            const auto ready = wait_until(session.fd(), POLLOUT, deadline_after(session.limits.send));
            if (!ready) return break_session(session, Cause::ConnectionLost, "write: " + ready.error());
            if (*ready == 0)
                return break_session(session, Cause::TimedOut,
                                     "write: timed out after " + seconds_text(session.limits.send) + " s");
            continue;
        }
        if (sent == 0)
            return break_session(session, Cause::ConnectionLost, "write: failed to write whole buffer");
        auto done = static_cast<std::size_t>(sent);
        left -= done;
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

std::expected<std::string, std::string> receive_message(Session& session, Deadline deadline) {
    if (auto usable = still_usable(session); !usable) return std::unexpected(usable.error());
    std::string& buffer = session.buffer;
    const std::size_t limit = session.limits.max_reply;
    while (true) {
        const std::size_t zero = buffer.find('\0', session.scanned);
        if (zero != std::string::npos && zero <= limit) {
            // Hand out the buffer itself as the message and keep only the
            // (short) rest, so a big message is never copied.
            std::string rest = buffer.substr(zero + 1);
            buffer.resize(zero);
            std::string message = std::move(buffer);
            buffer = std::move(rest);
            session.scanned = 0;
            // A message that is not UTF-8 is consumed whole: the stream is
            // still framed, so the session goes on.
            if (auto valid = check_utf8(message); !valid)
                return std::unexpected("utf8: " + valid.error());
            return message;
        }
        // Past the limit the rest of the message cannot be skipped either: it
        // may never end.
        if (std::min(zero, buffer.size()) > limit)
            return break_session(session, Cause::TooLarge,
                                 "read: reply larger than " + std::to_string(limit) + " bytes");
        session.scanned = buffer.size();

        const auto ready = wait_until(session.fd(), POLLIN, deadline);
        if (!ready) return break_session(session, Cause::ConnectionLost, "read: " + ready.error());
        if (*ready == 0)
            return break_session(session, Cause::TimedOut,
                                 "read: timed out after " + seconds_text(session.limits.receive) + " s");

        // Read straight into the buffer's tail (grown geometrically, not
        // zero-filled first).
        const std::size_t at = buffer.size();
        ssize_t got = 0;
        int error = 0;
        buffer.resize_and_overwrite(at + READ_CHUNK, [&](char* data, std::size_t) {
            got = ::recv(session.fd(), data + at, READ_CHUNK, MSG_DONTWAIT);
            error = errno;
            return got > 0 ? at + static_cast<std::size_t>(got) : at;
        });
        if (got == 0) return break_session(session, Cause::ConnectionLost, "connection closed");
        if (got < 0) {
            if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) continue;
            return break_session(session, Cause::ConnectionLost, "read: " + os_error_text(error));
        }
    }
}

std::expected<std::string, std::string> receive_message(Session& session) {
    return receive_message(session, reply_deadline(session));
}

std::expected<std::string, std::string> exchange(Session& session, std::string_view request,
                                                 std::string_view id) {
    if (auto sent = send_message(session, request); !sent) return std::unexpected(sent.error());
    return await_reply(session, id, nullptr);
}

std::expected<void, std::string> login(Session& session, std::string_view user,
                                       std::string_view password) {
    const std::string opening_id = session.take_id();
    // The opening request's outcome does not matter: servers differ in how
    // (and whether) they answer it. Only an error it brought is kept, for
    // when the server then ends the connection.
    std::optional<std::string> refusal;
    if (auto sent = send_message(session, reveal_format(REQ_OPENING, {opening_id})); sent) {
        (void)await_reply(session, opening_id, &refusal);
        // A server that never answers the opening is still let in: a late
        // answer carries the opening's id, which nothing else waits for.
        if (session.broken && session.broken->cause == Cause::TimedOut) session.broken.reset();
    }

    const std::string login_id = session.take_id();
    const std::string request =
        reveal_format(REQ_LOGIN, {login_id, xml_escape(user), xml_escape(password)});
    if (auto reply = exchange(session, request, login_id); !reply) {
        // The server said why before it hung up ("too many connections"):
        // that, not the write or read that found the connection gone.
        if (refusal && session.broken && session.broken->cause == Cause::ConnectionLost)
            return std::unexpected("server error: " + *refusal);
        return std::unexpected(std::move(reply.error()));
    }
    return {};
}

}  // namespace pelter
