#include "pelter/session.hpp"

#include "message_pieces.hpp"
#include "read_reply_receiver.hpp"

#include "address.hpp"
#include "connect_race.hpp"
#include "host_name.hpp"
#include "reply.hpp"
#include "socket.hpp"
#include "pelter/socket_stream.hpp"
#include "pelter/tls_stream.hpp"
#include "pelter/text.hpp"
#include "pelter/utf8.hpp"
#include "stored_words.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <sys/socket.h>
#include <utility>
#include <vector>

namespace pelter {
namespace {

using Cause = SessionFailure::Cause;

// Bytes asked of the stream per read.
constexpr std::size_t READ_CHUNK = 8192;

// The deadline of a wait of `limit` that starts now; none for a zero limit.
Deadline deadline_after(std::chrono::milliseconds limit) {
    if (limit.count() <= 0) return std::nullopt;
    return std::chrono::steady_clock::now() + limit;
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

// "timed out after 20 s"
std::string timed_out_text(std::chrono::milliseconds limit) { return "timed out after " + seconds_text(limit) + " s"; }

Error transport_error(std::string_view step, std::string detail) {
    return make_error(ErrorKind::Transport, std::move(detail), std::string(step));
}

// Records a failure after which the session cannot be used, and gives its error.
std::unexpected<Error> break_session(Session& session, SessionFailure::Cause cause, Error error) {
    session.broken = SessionFailure{cause, error};
    return std::unexpected(std::move(error));
}

std::expected<void, Error> still_usable(const Session& session) {
    if (session.broken) return std::unexpected(session.broken->error);
    return {};
}

}  // namespace

Session::Session(int fd, const Timeouts& timeouts) : Session(std::make_unique<SocketStream>(fd), timeouts) {}

Session::Session(std::unique_ptr<Stream> stream, const Timeouts& timeouts)
    : limits(timeouts), stream_(std::move(stream)), framer_(timeouts.max_reply) {}

Session::Session(Session&& other) noexcept
    : next_id(other.next_id), limits(other.limits), logging_in(other.logging_in), broken(std::move(other.broken)),
      stream_(std::move(other.stream_)), framer_(std::move(other.framer_)) {
    other.framer_.clear();
    other.broken.reset();
}

Session& Session::operator=(Session&& other) noexcept {
    if (this != &other) {
        stream_ = std::move(other.stream_);  // closes the stream it replaces
        framer_ = std::move(other.framer_);
        other.framer_.clear();
        next_id = other.next_id;
        limits = other.limits;
        logging_in = other.logging_in;
        broken = std::move(other.broken);
        other.broken.reset();
    }
    return *this;
}

Session::~Session() = default;

int Session::fd() const noexcept { return stream_ ? stream_->native_handle() : -1; }

Stream& Session::stream() noexcept {
    if (stream_) return *stream_;
    // A session moved from has no stream: it fails like one without a socket.
    static SocketStream none(-1);
    return none;
}

std::string Session::take_id() { return std::to_string(next_id++); }

Deadline reply_deadline(const Session& session) { return deadline_after(session.limits.receive); }

std::size_t message_limit(const Session& session) {
    const Timeouts& limits = session.limits;
    return session.logging_in ? std::min(limits.max_login_reply, limits.max_reply) : limits.max_reply;
}

namespace {

// A connected socket, and how the error texts show what it was connected to.
struct Connected {
    int fd;
    std::string shown;  // "127.0.0.1:11024", "[::1]:11024", "mail.example.com:11024"
};

// The socket to `host`: a numeric address as it stands, else one of a host
// name's addresses, tried side by side a short delay apart.
std::expected<Connected, Error> connect_host(std::string_view host, std::uint16_t port,
                                             std::chrono::milliseconds limit) {
    if (const auto address = parse_socket_address(host, port)) {
        const std::string shown = address_text(*address);
        auto fd = connect_socket(*address, limit);
        if (!fd) return std::unexpected(in_step(std::move(fd.error()), "connect " + shown));
        return Connected{*fd, shown};
    }
    if (!is_host_name(host))
        return std::unexpected(make_error(ErrorKind::Input, "invalid socket address syntax", "bad address"));
    const std::string name(host);
    const std::string shown = name + ":" + std::to_string(port);
    const auto addresses = resolve_host(name, port);
    if (!addresses)
        return std::unexpected(
            make_error(ErrorKind::Transport, addresses.error(), "connect " + shown + ": name not resolved"));
    auto fd = connect_racing(*addresses, limit);
    if (!fd) return std::unexpected(in_step(std::move(fd.error()), "connect " + shown));
    return Connected{*fd, shown};
}

}  // namespace

std::expected<Session, Error> connect(std::string_view host, std::uint16_t port, const Timeouts& timeouts,
                                      const std::optional<TlsSettings>& tls) {
    // A CA file that cannot be read fails before any connection is made.
    std::optional<TlsClientContext> context;
    if (tls) {
        auto made = make_tls_client_context(tls->ca_file);
        if (!made)
            return std::unexpected(
                make_error(tls->ca_file.empty() ? ErrorKind::Internal : ErrorKind::LocalFile, made.error()));
        context = std::move(*made);
    }
    auto connected = connect_host(host, port, timeouts.connect);
    if (!connected) return std::unexpected(std::move(connected.error()));
    // No socket time-outs: every send and receive waits in poll, with the
    // time left of its own deadline.
    if (!context) return Session(connected->fd, timeouts);
    // The handshake has a connect time-out of its own: a server that takes
    // the connection but never answers the TLS hello does not hold it for ever.
    auto stream = start_tls_client(*context, connected->fd, host, deadline_after(timeouts.connect));
    if (!stream)
        return std::unexpected(
            make_error(ErrorKind::Transport, std::move(stream.error()), "connect " + connected->shown));
    return Session(std::move(*stream), timeouts);
}

namespace {

// The message in pieces of WRITE_PROGRESS_PIECE, each with the stall limit
// of its own: a big message may take long as long as it keeps moving.
std::expected<void, WriteFailure> write_in_pieces(Stream& stream, std::string_view message,
                                                  std::optional<std::chrono::milliseconds> stall,
                                                  const WriteProgress& progress, const ReadWhileWaiting& reader) {
    const std::uint64_t total = message.size() + 1;
    std::size_t at = 0;
    while (message.size() - at > WRITE_PROGRESS_PIECE) {
        const std::string_view piece[] = {message.substr(at, WRITE_PROGRESS_PIECE)};
        if (auto written = stream.write(piece, stall, reader); !written) return written;
        at += WRITE_PROGRESS_PIECE;
        progress(at, total);
    }
    if (auto written = write_message(stream, message.substr(at), stall, reader); !written) return written;
    progress(total, total);
    return {};
}

// Reads taken at most each time a waiting send finds bytes come: then it
// tries its write again, so that a peer that chatters on does not starve it.
constexpr int READS_WHILE_SENDING = 16;

// Reads what came while a send waits, and hands each whole message on.
// Stops for good (false) at anything the next receive must report itself.
ReadWhileWaiting reader_for(Session& session, const MessageSink& arrived) {
    if (!arrived) return {};
    return [&session, &arrived] {
        Framer& framer = session.framer();
        framer.set_max_message(message_limit(session));
        for (int reads = 0; reads < READS_WHILE_SENDING; ++reads) {
            const auto got = framer.fill(session.stream(), READ_CHUNK);
            if (!got || got->status == ReadResult::Status::Ended) return false;
            if (got->status == ReadResult::Status::NothingYet) return true;
            for (std::string message;;) {
                const Framer::Frame frame = framer.next(message);
                if (frame == Framer::Frame::TooLarge) return false;
                if (frame != Framer::Frame::Message) break;
                if (check_utf8(message)) arrived(std::move(message));
            }
        }
        return true;
    };
}

}  // namespace

std::expected<void, Error> write_message_piece(Session& session, std::span<const std::string_view> parts,
                                               const MessageSink& arrived) {
    if (auto usable = still_usable(session); !usable) return usable;
    auto written = session.stream().write(parts, session.limits.send, reader_for(session, arrived));
    if (written) return {};
    if (written.error().timed_out)
        return break_session(session, Cause::TimedOut, transport_error("write", timed_out_text(session.limits.send)));
    return break_session(session, Cause::ConnectionLost, in_step(std::move(written.error().error), "write"));
}

void give_up_message(Session& session, Error why) {
    if (!session.broken) session.broken = SessionFailure{Cause::ConnectionLost, std::move(why)};
    // The peer learns at once that nothing more comes, and drops the part it
    // has; replies it sent before can still be read.
    if (const int fd = session.fd(); fd >= 0) ::shutdown(fd, SHUT_WR);
}

std::expected<void, Error> send_message(Session& session, std::string_view message) {
    return send_message(session, message, WriteProgress(), MessageSink());
}

std::expected<void, Error> send_message(Session& session, std::string_view message, const WriteProgress& progress) {
    return send_message(session, message, progress, MessageSink());
}

std::expected<void, Error> send_message(Session& session, std::string_view message, const WriteProgress& progress,
                                        const MessageSink& arrived) {
    if (auto usable = still_usable(session); !usable) return usable;
    const ReadWhileWaiting reader = reader_for(session, arrived);
    auto written = progress && message.size() > WRITE_PROGRESS_PIECE
                       ? write_in_pieces(session.stream(), message, session.limits.send, progress, reader)
                       : write_message(session.stream(), message, session.limits.send, reader);
    if (written) return {};
    if (written.error().timed_out)
        return break_session(session, Cause::TimedOut, transport_error("write", timed_out_text(session.limits.send)));
    return break_session(session, Cause::ConnectionLost, in_step(std::move(written.error().error), "write"));
}

std::expected<void, Error> send_messages(Session& session, std::span<const std::string_view> messages,
                                         std::size_t& whole, const MessageSink& arrived) {
    whole = 0;
    if (auto usable = still_usable(session); !usable) return usable;
    std::vector<std::string_view> parts;
    parts.reserve(messages.size() * 2);
    for (const std::string_view message : messages) {
        parts.push_back(message);
        parts.emplace_back("\0", 1);
    }
    const ReadWhileWaiting reader = reader_for(session, arrived);
    auto written = session.stream().write(parts, session.limits.send, reader);
    if (written) {
        whole = messages.size();
        return {};
    }
    // The messages wholly before the byte the write stopped at went out.
    for (std::size_t taken = written.error().written; whole < messages.size(); ++whole) {
        if (taken < messages[whole].size() + 1) break;
        taken -= messages[whole].size() + 1;
    }
    if (written.error().timed_out)
        return break_session(session, Cause::TimedOut, transport_error("write", timed_out_text(session.limits.send)));
    return break_session(session, Cause::ConnectionLost, in_step(std::move(written.error().error), "write"));
}

namespace {

// A message still arriving is offered to a receiver while its start is at
// most this long: a reply's start tag is short, and a long message is not
// searched again with every read.
constexpr std::size_t MAX_RECEIVER_START = 64 * 1024;
// Bytes asked of the stream per read while a receiver takes a message.
constexpr std::size_t RECEIVER_READ = 256 * 1024;

// A message a receiver takes holds only a piece at a time in memory, so
// neither the message limit nor the reply time-out bounds it as a whole: it
// may be as long as the Base64 of the largest file the tools take (or the
// message limit, when that is larger), and it may take the time-out plus a
// second for every this many bytes it has brought. A big file over a slow
// link is not cut off; a peer that drips its bytes still is.
constexpr std::uint64_t LARGEST_RECEIVED_FILE = std::uint64_t{4} << 30;
constexpr std::uint64_t MIN_RECEIVED_BYTES_PER_SECOND = 16 * 1024;

std::size_t received_message_limit(std::size_t message_limit) {
    const std::uint64_t file_text = (LARGEST_RECEIVED_FILE + 2) / 3 * 4 + MAX_RECEIVER_START;
    return static_cast<std::size_t>(std::max<std::uint64_t>(message_limit, file_text));
}

Deadline received_deadline(Deadline deadline, std::uint64_t received) {
    if (!deadline) return deadline;
    return *deadline + std::chrono::seconds(received / MIN_RECEIVED_BYTES_PER_SECOND);
}

std::unexpected<Error> too_large(Session& session, std::size_t limit) {
    // The rest of the message cannot be skipped either: it may never end.
    return break_session(session, Cause::TooLarge,
                         transport_error("read", "reply larger than " + std::to_string(limit) + " bytes"));
}

// Waits for the next bytes by `deadline` and reads them with `read`; a
// failure, the deadline or the end of the stream breaks the session.
template <typename Read>
std::expected<ReadResult, Error> read_more(Session& session, Deadline deadline, const Read& read) {
    auto ready = session.stream().wait_readable(deadline);
    if (!ready) return break_session(session, Cause::ConnectionLost, in_step(std::move(ready.error()), "read"));
    if (!*ready)
        return break_session(session, Cause::TimedOut, transport_error("read", timed_out_text(session.limits.receive)));
    auto got = read();
    if (!got) return break_session(session, Cause::ConnectionLost, in_step(std::move(got.error()), "read"));
    if (got->status == ReadResult::Status::Ended)
        return break_session(session, Cause::ConnectionLost, make_error(ErrorKind::Transport, "connection closed"));
    return got;
}

// Takes the rest of a message whose start is in the framer straight from the
// stream into `receiver`, and hands what follows its end back to the framer.
std::expected<std::string, Error> receive_into(Session& session, Deadline deadline, ReadReplyReceiver& receiver,
                                               std::size_t message_limit) {
    const std::size_t limit = received_message_limit(message_limit);
    Framer& framer = session.framer();
    std::string piece(framer.buffered());
    framer.clear();
    std::size_t taken = receiver.take(piece);
    while (!receiver.ended()) {
        if (receiver.length() > limit) return too_large(session, limit);
        piece.resize(RECEIVER_READ);
        auto got = read_more(session, received_deadline(deadline, receiver.length()),
                             [&] { return session.stream().read_some(piece); });
        if (!got) return std::unexpected(std::move(got.error()));
        piece.resize(got->status == ReadResult::Status::Received ? got->count : 0);
        taken = receiver.take(piece);
    }
    if (receiver.length() > limit) return too_large(session, limit);
    framer.restart_with(piece.substr(taken));
    auto message = receiver.finish();
    // As for a whole message: one that is not UTF-8 is consumed, and the session goes on.
    if (!message) return std::unexpected(make_error(ErrorKind::BadReply, std::move(message.error()), "utf8"));
    return std::move(*message);
}

}  // namespace

std::expected<std::string, Error> receive_message(Session& session, Deadline deadline, const ReceiverChoice& choose) {
    if (auto usable = still_usable(session); !usable) return std::unexpected(usable.error());
    Framer& framer = session.framer();
    const std::size_t limit = message_limit(session);
    framer.set_max_message(limit);
    while (true) {
        std::string message;
        switch (framer.next(message)) {
            case Framer::Frame::Message:
                // A message that is not UTF-8 is consumed whole: the stream is
                // still framed, so the session goes on.
                if (auto valid = check_utf8(message); !valid)
                    return std::unexpected(make_error(ErrorKind::BadReply, valid.error(), "utf8"));
                return message;
            case Framer::Frame::TooLarge: return too_large(session, limit);
            case Framer::Frame::Incomplete:
                if (choose && !framer.skipping() && framer.buffered().size() <= MAX_RECEIVER_START) {
                    if (ReadReplyReceiver* receiver = choose(framer.buffered()))
                        return receive_into(session, deadline, *receiver, limit);
                }
                break;
            case Framer::Frame::Skipped: break;
        }
        auto got = read_more(session, deadline, [&] { return framer.fill(session.stream(), READ_CHUNK); });
        if (!got) return std::unexpected(std::move(got.error()));
    }
}

std::expected<std::string, Error> receive_message(Session& session, Deadline deadline) {
    return receive_message(session, deadline, ReceiverChoice());
}

std::expected<std::string, Error> receive_message(Session& session) {
    return receive_message(session, reply_deadline(session));
}

std::expected<std::string, Error> exchange(Session& session, std::string_view request, std::string_view id) {
    if (auto sent = send_message(session, request); !sent) return std::unexpected(sent.error());
    return await_reply(session, id, nullptr);
}

namespace {

// The error of a login whose connection broke: the server's reason when it
// gave one before it hung up ("too many connections"), not the write or
// read that found the connection gone.
Error login_broken(const Session& session, const std::optional<std::string>& refusal) {
    if (refusal && session.broken->cause == Cause::ConnectionLost) return refused_error(*refusal);
    return session.broken->error;
}

std::expected<void, Error> login_exchanges(Session& session, std::string_view user, std::string_view password) {
    const std::string opening_id = session.take_id();
    // An error answer to the opening does not matter: servers differ in how
    // (and whether) they answer it. Only an error it brought is kept, for
    // when the server then ends the connection.
    std::optional<std::string> refusal;
    if (send_message(session, reveal_format(REQ_OPENING, {opening_id})))
        (void)await_reply(session, opening_id, &refusal);
    // A connection the opening broke carries no login: a peer that did not
    // answer in time, or sent more than a login needs, is not given the
    // user and password.
    if (session.broken) return std::unexpected(login_broken(session, refusal));

    const std::string login_id = session.take_id();
    const std::string request = reveal_format(REQ_LOGIN, {login_id, xml_escape(user), xml_escape(password)});
    if (auto reply = exchange(session, request, login_id); !reply) {
        if (session.broken) return std::unexpected(login_broken(session, refusal));
        Error error = std::move(reply.error());
        // The server's answer to a login is about the account, not a fault of
        // the server's: "login refused: wrong user or password".
        if (error.kind == ErrorKind::Refused) error.context = "login refused";
        return std::unexpected(std::move(error));
    }
    return {};
}

}  // namespace

std::expected<void, Error> login(Session& session, std::string_view user, std::string_view password) {
    // Until the login is answered the server has had no password: it gets
    // no more of the client's memory than the small limit of the login.
    session.logging_in = true;
    const auto logged_in = login_exchanges(session, user, password);
    session.logging_in = false;
    return logged_in;
}

}  // namespace pelter
