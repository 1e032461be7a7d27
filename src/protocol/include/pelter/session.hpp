// One connection to the server: request numbering, the sending and receiving
// of messages with their bounds, and the login.
#pragma once

#include "pelter/error.hpp"
#include "pelter/framer.hpp"
#include "pelter/stream.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pelter {

// The largest message a session takes by default: a file read of several
// hundred megabytes still fits, an endless frame does not grow the client
// until it is killed.
inline constexpr std::size_t DEFAULT_MAX_REPLY = std::size_t{1} << 30;
// The largest message taken while logging in: the answers to the opening
// and the login are short, and a server that sends more before it has the
// password costs no more than this.
inline constexpr std::size_t DEFAULT_MAX_LOGIN_REPLY = std::size_t{16} << 10;

// The bounds of a session. `connect`: the connection wait. `receive`: how
// long a reply may take to arrive whole, from when the wait for it starts.
// `send`: how long a send may wait for the peer to take more bytes. A zero
// time-out means none. `max_reply`: the most bytes one received message may
// hold; `max_login_reply`: the same while login() runs (the smaller of the
// two is in force then).
struct Timeouts {
    std::chrono::milliseconds connect{30'000};
    std::chrono::milliseconds receive{20'000};
    std::chrono::milliseconds send{30'000};
    std::size_t max_reply = DEFAULT_MAX_REPLY;
    std::size_t max_login_reply = DEFAULT_MAX_LOGIN_REPLY;
};

// Why a session can no longer be used. After any of these the byte stream
// cannot be trusted: a late reply would be read as the answer to a later
// request, or the next message would start inside the rest of an old one.
struct SessionFailure {
    enum class Cause {
        TimedOut,        // a reply did not arrive in time, or the peer took no bytes
        TooLarge,        // a message over the size limit
        ConnectionLost,  // the peer closed or reset the connection, or a socket call failed
    };
    Cause cause;
    Error error;
};

// Move-only owner of a connection's stream; ending it closes the stream.
class Session {
public:
    // A session over a connected socket (-1: none, every call fails).
    explicit Session(int fd, const Timeouts& timeouts = {});
    Session(std::unique_ptr<Stream> stream, const Timeouts& timeouts = {});
    Session(Session&& other) noexcept;
    Session& operator=(Session&& other) noexcept;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    // The socket under the session; -1 when there is none.
    int fd() const noexcept;
    Stream& stream() noexcept;
    Framer& framer() noexcept { return framer_; }
    // Received bytes not yet handed out as a message.
    std::string_view buffered() const noexcept { return framer_.buffered(); }

    // The id for the next request, as decimal text; raises next_id.
    std::string take_id();

    std::uint32_t next_id = 1;
    Timeouts limits;
    // True while login() runs: its smaller message limit is in force.
    bool logging_in = false;
    // Set by the first failure that leaves the stream untrustworthy; from then
    // on every send and receive fails at once with its error.
    std::optional<SessionFailure> broken;

private:
    std::unique_ptr<Stream> stream_;
    Framer framer_;
};

// The deadline of a reply whose wait starts now: the receive time-out from now.
Deadline reply_deadline(const Session& session);
// The most bytes the next received message may hold: the login's limit
// while logging in, else the session's.
std::size_t message_limit(const Session& session);

// TLS over a session's connection. The server's certificate must chain to
// the system's certificate store, or to the certificates of `ca_file` alone
// when one is named, and be for the host connected to; there is no way to
// skip the check.
struct TlsSettings {
    std::string ca_file;  // empty: the system's store
};

// host: numeric IPv4 (no leading zeros), bracketed IPv6 with optional %scope,
// or a host name, whose addresses are tried within the connect time-out, the
// next beside the ones under way once they have had 250 ms (or at once when
// they failed); the first to connect is used.
// With `tls` the session speaks TLS, its handshake within a connect time-out
// of its own; without, plain TCP.
std::expected<Session, Error> connect(std::string_view host, std::uint16_t port, const Timeouts& timeouts = {},
                                      const std::optional<TlsSettings>& tls = std::nullopt);
std::expected<void, Error> login(Session& session, std::string_view user, std::string_view password);
std::expected<void, Error> send_message(Session& session, std::string_view message);

// How far the writing of a long message has come: bytes written of the
// message's total (its zero byte included).
using WriteProgress = std::function<void(std::uint64_t written, std::uint64_t total)>;
// A message longer than this is written in pieces of this size when its
// writer follows its progress; a shorter one costs no extra write or call.
inline constexpr std::size_t WRITE_PROGRESS_PIECE = std::size_t{1} << 20;
// send_message that tells `progress` after each piece of a long message
// (the last call gives written == total); an empty `progress` writes it whole.
std::expected<void, Error> send_message(Session& session, std::string_view message, const WriteProgress& progress);
// Takes the messages that arrive while a send waits for the peer to take
// more bytes.
using MessageSink = std::function<void(std::string message)>;
// send_message that, while the peer takes no bytes, goes on reading: every
// whole message that comes meanwhile goes to `arrived` (one that is not
// UTF-8 is dropped). It stops reading at the end of the stream, a failed
// read or a message over the limit, and leaves those for the next receive.
std::expected<void, Error> send_message(Session& session, std::string_view message, const WriteProgress& progress,
                                        const MessageSink& arrived);
// Several whole messages, each with its zero byte, in one write: many small
// requests cost one system call. `whole` is set to how many of them the peer
// took whole, also when the write fails; the messages that come while it
// waits go to `arrived`, as above.
std::expected<void, Error> send_messages(Session& session, std::span<const std::string_view> messages,
                                         std::size_t& whole, const MessageSink& arrived);
// The next message, which must arrive whole by `deadline`.
std::expected<std::string, Error> receive_message(Session& session, Deadline deadline);
// The next message, within the receive time-out from now.
std::expected<std::string, Error> receive_message(Session& session);
// Sends `request` and returns the final reply carrying id="`id`", which must
// arrive within the receive time-out.
std::expected<std::string, Error> exchange(Session& session, std::string_view request, std::string_view id);

}  // namespace pelter
