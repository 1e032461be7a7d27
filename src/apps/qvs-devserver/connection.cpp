#include "apps/qvs-devserver/connection.hpp"

#include "apps/qvs-devserver/commands.hpp"
#include "apps/qvs-devserver/faults.hpp"
#include "apps/qvs-devserver/store_receiver.hpp"
#include "pelter/base64.hpp"
#include "pelter/framer.hpp"
#include "pelter/socket_stream.hpp"
#include "apps/qvs-devserver/tls_accept.hpp"
#include "apps/qvs-devserver/request_log.hpp"
#include "apps/qvs-devserver/xml_element.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <utility>

namespace pelter::devserver {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t READ_CHUNK = 256 * 1024;
// A store's head arrives within this many bytes or the message is read whole.
constexpr std::size_t STORE_HEAD_BYTES = 64 * 1024;
// The rest of a refused message is read in pieces this big and thrown away.
constexpr std::size_t DISCARD_CHUNK = 16 * 1024;
// Results up to this size go out in one write together with their response.
constexpr std::size_t SINGLE_WRITE_BYTES = 1 << 20;
// A file's result is read and encoded this much at a time (a multiple of 3,
// so that each piece's Base64 ends where the next one starts).
constexpr std::size_t FILE_RESULT_PIECE_BYTES = 768 * 1024;
static_assert(FILE_RESULT_PIECE_BYTES % 3 == 0);
// Enough of a refused message to find its request id in.
constexpr std::size_t DISCARDED_START_BYTES = 256;
// Failed logins one connection may make; the last one closes it.
constexpr int MAX_FAILED_LOGINS = 3;

// After a login a message must arrive whole within the idle time-out plus a
// second for every this many bytes it has brought so far. A byte now and then
// no longer keeps a connection open for ever, yet a big store over a slow
// link is not cut off: 100 MB at 1 MB/s take 100 s of a deadline that has
// grown to more than 6,000 s by then. Only a client sending slower than this
// on average, once the idle time-out has passed, is closed.
constexpr std::uint64_t MIN_UPLOAD_BYTES_PER_SECOND = 16 * 1024;

// Pieces of a reply under the split-replies fault: this many bytes at least,
// at most this many pieces per write.
constexpr std::size_t SPLIT_PIECE_BYTES = 3;
constexpr std::size_t SPLIT_MAX_PIECES = 256;
constexpr auto SPLIT_PAUSE = std::chrono::microseconds(200);

// Replies to requests that arrived together are queued up to this many bytes
// and go out in one write (see send_all).
constexpr std::size_t QUEUED_REPLY_BYTES = 64 * 1024;

// How long a reply may wait for the client to take more of it. Bytes the
// client sends meanwhile do not count: a client that only sends and never
// reads is closed once its requests no longer fit.
constexpr auto SEND_STALL = std::chrono::seconds(60);

enum class ReadStatus {
    Message,
    Refused,  // a message too large, or beyond the server's budget, was skipped
    Closed,
    IdleTimedOut,
    LoginTimedOut,
    MessageTimedOut,
    Failed,
    FaultClose,
    Streamed,  // a store was taken in as it came; its outcome is in `streamed`
};
// What becomes of the connection after a request.
enum class Next { Continue, WriteFailed, FaultClose };

struct Connection {
    Server& server;
    Stream& stream;
    std::string label;  // "[conn N]"
    std::string host;   // the client address it is counted under
    BudgetShare share;  // of the server's budget: the buffer and the message in hand
    Clock::time_point login_deadline;
    Clock::time_point last_input = Clock::now();  // when bytes last came
    // Unlimited: the limit changes with the login, and is checked here.
    Framer framer{};
    // The message now arriving: when its first byte came and how many came
    // so far, kept or thrown away.
    std::optional<Clock::time_point> message_began{};
    std::uint64_t message_bytes = 0;
    std::string refusal{};          // why: "message too large" or "server busy"
    std::string discarded_start{};  // its first bytes, for the request id
    std::optional<std::string> user{};
    int failed_logins = 0;
    std::optional<std::string> closing{};  // why the connection ends after this reply
    FaultCounts fault_counts{};
    bool split = false;                 // split-replies: small pieces, sent apart
    bool reorder = false;               // reorder-replies: batches answered last first
    std::chrono::milliseconds delay{};  // slow-replies: the wait before each command
    std::string* capture = nullptr;     // when set, replies are collected here instead of sent
    std::vector<std::string> held{};    // reorder-replies: the batch's replies so far
    bool input_ended = false;           // a read while sending found the end, or failed
    bool queue_replies = false;         // no injected faults: replies may wait for each other
    std::string queued{};               // replies not yet written, in order
    bool tls = false;                   // the stream is TLS over the socket
    bool head_looked_for = false;       // the message arriving showed no store head in time
    std::optional<StoreOutcome> streamed{};
};

const std::vector<Fault>& faults(const Connection& c) { return c.server.options.faults; }

std::optional<ReadStatus> read_failure(const std::expected<ReadResult, Error>& got);
std::uint64_t message_limit(const Connection& c);
void arrived(Connection& c, std::size_t bytes);
std::optional<ReadStatus> discard(Connection& c);
bool request_waiting(const Connection& c);

// One read of the client's next requests while a reply waits to be taken;
// false when there is no room for more now (the message limit or the
// server's budget), so that reading waits until the reply is out. Unlike
// the reads for a message, it never starts discarding: whole requests may
// be waiting in the buffer before the one arriving.
bool read_ahead(Connection& c) {
    if (c.framer.skipping()) {
        if (discard(c)) c.input_ended = true;
        return true;
    }
    const std::size_t size = c.framer.buffered().size();
    if (size > message_limit(c)) return false;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(READ_CHUNK, message_limit(c) + 1 - size));
    if (size + want > c.framer.capacity()) {
        if (!grow_share(c.share, std::max(size + want, 2 * c.framer.capacity()))) return false;
        c.framer.reserve(size + want);
        set_share(c.share, c.framer.capacity());
    }
    const auto got = c.framer.fill(c.stream, want);
    if (got && got->status == ReadResult::Status::Received) arrived(c, got->count);
    if (read_failure(got)) c.input_ended = true;
    return true;
}

// Writes `bytes`. While the client takes none, the requests it sends are
// read meanwhile: a client that sends many requests before it reads a
// reply must not wait on a server that waits on it.
bool send_bytes(Connection& c, std::string_view bytes) {
    write_held_log_lines();  // a request's line shows before its reply
    const int fd = c.stream.native_handle();
    if (fd < 0) {
        const std::string_view parts[] = {bytes};
        return c.stream.write(parts, std::nullopt).has_value();
    }
    // Records, not bytes, go over a TLS socket: the stream writes them, with
    // the same stall limit, though without reading ahead meanwhile.
    if (c.tls) {
        const std::string_view parts[] = {bytes};
        return c.stream.write(parts, std::chrono::milliseconds(SEND_STALL)).has_value();
    }
    auto stalled_at = Clock::now() + SEND_STALL;
    bool reading = true;
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
            stalled_at = Clock::now() + SEND_STALL;
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(stalled_at - Clock::now());
        if (left.count() <= 0) return false;
        const bool read = reading && !c.input_ended;
        pollfd entry{fd, static_cast<short>(POLLOUT | (read ? POLLIN : 0)), 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) return false;
        if (ready > 0 && read && (entry.revents & POLLIN) && !(entry.revents & POLLOUT)) reading = read_ahead(c);
    }
    return true;
}

bool send_split(Connection& c, std::string_view bytes) {
    const std::size_t piece = std::max(SPLIT_PIECE_BYTES, bytes.size() / SPLIT_MAX_PIECES + 1);
    while (!bytes.empty()) {
        const std::size_t size = std::min(piece, bytes.size());
        if (!send_bytes(c, bytes.substr(0, size))) return false;
        bytes.remove_prefix(size);
        std::this_thread::sleep_for(SPLIT_PAUSE);  // so that the pieces travel apart
    }
    return true;
}

// Writes the queued replies.
bool send_queued(Connection& c) {
    if (c.queued.empty()) return true;
    const std::string queued = std::exchange(c.queued, std::string());
    return send_bytes(c, queued);
}

// Sends `bytes` after the replies queued before them. While a whole request
// waits behind the one being answered, its answer is queued instead: the
// client that sent many small requests at once gets their answers in one
// write, not one write (and one wake-up) each. A reply never waits for a
// request that has not arrived whole, which might wait for that reply.
bool send_all(Connection& connection, std::string_view bytes) {
    if (connection.capture) {
        connection.capture->append(bytes);
        return true;
    }
    if (connection.split) return send_split(connection, bytes);
    if (connection.queue_replies && request_waiting(connection) &&
        connection.queued.size() + bytes.size() <= QUEUED_REPLY_BYTES) {
        connection.queued.append(bytes);
        return true;
    }
    if (connection.queued.size() + bytes.size() <= QUEUED_REPLY_BYTES) {
        connection.queued.append(bytes);
        return send_queued(connection);
    }
    return send_queued(connection) && send_bytes(connection, bytes);
}

// Before a login only the opening and the login itself are expected.
std::uint64_t message_limit(const Connection& c) {
    const ServerOptions& options = c.server.options;
    return c.user ? options.max_message_bytes : std::min(options.max_login_message_bytes, options.max_message_bytes);
}

// Bytes after the message just handed out start the next one.
void next_message_begins(Connection& c, std::size_t pending) {
    c.head_looked_for = false;
    c.message_bytes = pending;
    c.message_began = pending ? std::optional(Clock::now()) : std::nullopt;
}

void arrived(Connection& c, std::size_t bytes) {
    c.last_input = Clock::now();
    if (!c.message_began) c.message_began = c.last_input;
    c.message_bytes += bytes;
}

// The message is handed out by the framer without a copy; it stays in the
// budget until it is handled.
void message_taken(Connection& c, const std::string& message) {
    set_share(c.share, message.capacity() + c.framer.capacity());
    next_message_begins(c, c.framer.buffered().size());
}

void start_discarding(Connection& c, std::string_view why) {
    c.discarded_start = c.framer.skip_message(DISCARDED_START_BYTES);  // its memory goes back at once
    c.refusal = why;
    set_share(c.share, 0);
}

// When the next read must have come, and what it means if it has not.
struct ReadDeadline {
    Clock::time_point at;
    ReadStatus expired;
};

ReadDeadline read_deadline(const Connection& c) {
    const ServerOptions& options = c.server.options;
    ReadDeadline deadline{c.last_input + options.idle_timeout, ReadStatus::IdleTimedOut};
    auto sooner = [&](Clock::time_point at, ReadStatus expired) {
        if (at < deadline.at) deadline = {at, expired};
    };
    if (!c.user) sooner(c.login_deadline, ReadStatus::LoginTimedOut);
    else if (c.message_began)
        sooner(*c.message_began + options.idle_timeout +
                   std::chrono::seconds(c.message_bytes / MIN_UPLOAD_BYTES_PER_SECOND),
               ReadStatus::MessageTimedOut);
    return deadline;
}

// Waits for input until the deadline; nullopt when there is input.
std::optional<ReadStatus> wait_for_input(Connection& c) {
    write_held_log_lines();
    while (true) {
        const ReadDeadline deadline = read_deadline(c);
        if (Clock::now() >= deadline.at) return deadline.expired;
        const auto ready = c.stream.wait_readable(deadline.at);
        if (!ready) return ReadStatus::Failed;
        if (*ready) return std::nullopt;
    }
}

// How a read ended, when it ends the wait for a message.
std::optional<ReadStatus> read_failure(const std::expected<ReadResult, Error>& got) {
    if (!got) return ReadStatus::Failed;
    if (got->status == ReadResult::Status::Ended) return ReadStatus::Closed;
    return std::nullopt;
}

// Reads into the buffer's tail, never past the message limit by more than a
// byte, and only within the server's budget.
std::optional<ReadStatus> receive(Connection& c) {
    const std::size_t size = c.framer.buffered().size();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(READ_CHUNK, message_limit(c) + 1 - size));
    if (size + want > c.framer.capacity()) {
        // Strings grow at most twofold: the budget is asked for that much
        // before anything is allocated, and keeps what was.
        if (!grow_share(c.share, std::max(size + want, 2 * c.framer.capacity()))) {
            start_discarding(c, "server busy");
            return std::nullopt;
        }
        c.framer.reserve(size + want);
        set_share(c.share, c.framer.capacity());
    }
    const auto got = c.framer.fill(c.stream, want);
    if (got && got->status == ReadResult::Status::Received) arrived(c, got->count);
    return read_failure(got);
}

// Reads the rest of a refused message in pieces and throws them away; the
// framer keeps the bytes after its zero byte for the next message.
std::optional<ReadStatus> discard(Connection& c) {
    const auto got = c.framer.fill(c.stream, DISCARD_CHUNK);
    if (got && got->status == ReadResult::Status::Received && c.framer.skipping()) arrived(c, got->count);
    return read_failure(got);
}

// Whether the message arriving may be a store taken in as it comes: after
// the login, and without injected faults, which act on whole messages.
bool may_stream(const Connection& c) {
    return c.user && faults(c).empty() && !c.framer.skipping() && !c.head_looked_for;
}

// Takes the rest of a store whose head is in the buffer straight from the
// stream, a read at a time, and hands what follows its end back to the framer.
ReadStatus receive_store(Connection& c, StoreHead head) {
    const std::size_t head_size = head.text.size();
    StoreReceiver receiver(c.server.store, c.server.request_forms, c.server.command_forms, std::move(head),
                           c.server.options.max_message_bytes);
    std::string piece(c.framer.buffered().substr(head_size));
    c.framer.clear();
    std::size_t taken = receiver.take(piece);
    set_share(c.share, READ_CHUNK);
    while (!receiver.ended()) {
        if (auto ended = wait_for_input(c)) return *ended;
        piece.resize(READ_CHUNK);
        const auto got = c.stream.read_some(piece);
        if (auto ended = read_failure(got)) return *ended;
        if (got->status != ReadResult::Status::Received) continue;
        arrived(c, got->count);
        piece.resize(got->count);
        taken = receiver.take(piece);
    }
    const std::size_t rest = piece.size() - taken;
    c.framer.restart_with(piece.substr(taken));
    set_share(c.share, c.framer.capacity());
    next_message_begins(c, rest);
    c.streamed = receiver.finish();
    return ReadStatus::Streamed;
}

ReadStatus read_message(Connection& c, std::string& message) {
    set_share(c.share, c.framer.capacity());  // the last message is handled and gone
    // The time the last request took to handle is not the client's.
    c.last_input = Clock::now();
    if (c.message_began) c.message_began = c.last_input;
    while (true) {
        switch (c.framer.next(message)) {
            case Framer::Frame::Message: message_taken(c, message); return ReadStatus::Message;
            case Framer::Frame::Skipped:
                // Less than a read is kept after its end, whatever the budget.
                set_share(c.share, c.framer.capacity());
                next_message_begins(c, c.framer.buffered().size());
                return ReadStatus::Refused;
            case Framer::Frame::TooLarge:  // the framer has no limit of its own here
            case Framer::Frame::Incomplete: break;
        }
        const std::size_t size = c.framer.buffered().size();
        if (!c.framer.skipping() && close_while_arriving(faults(c), c.fault_counts, size, c.server.once_fault_spent))
            return ReadStatus::FaultClose;
        if (may_stream(c)) {
            if (auto head = find_store_head(c.server.request_forms, c.server.command_forms, c.framer.buffered()))
                return receive_store(c, std::move(*head));
            c.head_looked_for = size > STORE_HEAD_BYTES;
        }
        if (!c.framer.skipping() && size > message_limit(c)) start_discarding(c, "message too large");
        if (auto ended = wait_for_input(c)) return *ended;
        if (auto ended = c.framer.skipping() ? discard(c) : receive(c)) return *ended;
    }
}

// Unrelated messages, as a busy server sends them: one without any request
// id and a result for a request other than `id`. Its id is `id` behind a
// zero, which no client's request carries: a client with many requests in
// flight would rightly take a result for any of them as that request's.
std::string chatter_for(std::string_view id) {
    std::string text = "<notice id=\"";
    text += id == "0" ? "00" : "0";
    text += "\">qvs-devserver chatter</notice>";
    text += '\0';
    text += "<cliResult id=\"0" + attribute_escaped(id) + "\">(\"chatter\")</cliResult>";
    text += '\0';
    return text;
}

std::string response(const std::optional<std::string>& id, const std::optional<std::string>& error) {
    std::string text = "<response";
    if (id) text += " id=\"" + attribute_escaped(*id) + "\"";
    if (error) text += " errorText=\"" + attribute_escaped(*error) + "\"";
    text += "/>";
    text += '\0';
    return text;
}

bool reply(Connection& c, const std::optional<std::string>& id, std::string body) {
    if (c.server.options.chatter) body = chatter_for(id.value_or("")) + body;
    return send_all(c, body);
}

std::string who(const Connection& c) { return c.label + " user=" + (c.user ? log_name(*c.user) : "-"); }

std::string result_head(const std::string& id) { return "<cliResult id=\"" + attribute_escaped(id) + "\">"; }

// The end of a result message and the success response after it.
std::string result_tail(const std::string& id) {
    std::string tail = "</cliResult>";
    tail += '\0';
    tail += response(id, std::nullopt);
    return tail;
}

bool send_result(Connection& c, const std::string& id, const std::string& result) {
    if (c.server.options.chatter && !send_all(c, chatter_for(id))) return false;
    if (result.size() <= SINGLE_WRITE_BYTES) return send_all(c, result_head(id) + result + result_tail(id));
    return send_all(c, result_head(id)) && send_all(c, result) && send_all(c, result_tail(id));
}

// A file's result, its Base64 in a data block, goes out a piece at a time
// as the file is read, so the server holds a piece of a big file, not the
// file and its text. A file of one piece goes in one write with its
// response. A read that fails part-way cannot be answered any more: the
// connection closes, and the client has a result cut short, never a wrong one.
bool send_file_result(Connection& c, const std::string& id, OpenedSkinFile& file, const std::string& what) {
    if (c.server.options.chatter && !send_all(c, chatter_for(id))) return false;
    std::string text = result_head(id) + '[';
    Bytes piece(FILE_RESULT_PIECE_BYTES);
    while (true) {
        const auto got = file.read(piece);
        if (!got) {
            log_line(what + " error: " + got.error() + ", with the result begun");
            return false;
        }
        base64_encode_append(std::span(piece).first(*got), text);
        if (*got < piece.size()) break;
        if (!send_all(c, text)) return false;
        text.clear();
    }
    text += ']';
    text += result_tail(id);
    return send_all(c, text);
}

bool handle_read(Connection& c, const Request& request, const Command& command) {
    const std::string what = who(c) + " command " + describe_command(command);
    auto file = open_skin_file(c.server.store, command.strings[0], command.strings[1]);
    if (!file) {
        log_line(what + " error: " + file.error());
        return reply(c, request.id, response(request.id, file.error()));
    }
    log_line(what + " ok");
    return send_file_result(c, request.id, *file, what);
}

bool handle_command(Connection& c, const Request& request, const std::expected<Command, std::string>& command) {
    if (!c.user) {
        log_line(who(c) + " command error: not logged in");
        return reply(c, request.id, response(request.id, "not logged in"));
    }
    if (!command) {
        log_line(who(c) + " command error: " + command.error());
        return reply(c, request.id, response(request.id, command.error()));
    }
    if (command->kind == CommandKind::ReadSkinFile) return handle_read(c, request, *command);
    auto result = execute_command(c.server, *command);
    const std::string what = who(c) + " command " + describe_command(*command);
    if (!result) {
        log_line(what + " error: " + result.error());
        return reply(c, request.id, response(request.id, result.error()));
    }
    log_line(what + " ok");
    return send_result(c, request.id, *result);
}

// The answer to a store taken in as it came, as handle_command gives it for
// a whole message; one whose file passed the limit is refused as too large.
bool answer_streamed(Connection& c, const StoreOutcome& outcome) {
    if (outcome.too_large) {
        log_line(who(c) + " request error: message too large");
        const auto id = salvage_request_id(c.server.request_forms, outcome.text);
        return reply(c, id, response(id, std::string("message too large")));
    }
    if (!outcome.request) {
        log_line(who(c) + " request error: " + outcome.request.error().text);
        return reply(c, outcome.request.error().id, response(outcome.request.error().id, outcome.request.error().text));
    }
    const Request& request = *outcome.request;
    if (!outcome.command) {
        log_line(who(c) + " command error: " + outcome.command.error());
        return reply(c, request.id, response(request.id, outcome.command.error()));
    }
    const std::string what = who(c) + " command " + describe_command(*outcome.command, outcome.data_bytes);
    if (!outcome.stored) {
        log_line(what + " error: " + outcome.stored.error());
        return reply(c, request.id, response(request.id, outcome.stored.error()));
    }
    log_line(what + " ok");
    return send_result(c, request.id, std::string());
}

// A failed login is answered only after a delay that grows with every
// failure from the same address, in turn with that address's other failed
// logins; the connection's own thread waits, holding no lock, and the
// connection ends after its third failure.
bool refuse_login(Connection& c, const Request& request) {
    if (c.user) c.login_deadline = Clock::now() + c.server.options.login_timeout;
    c.user.reset();  // a failed login ends an earlier one
    ++c.failed_logins;
    log_line(c.label + " login user=" + log_name(request.user) + " error: wrong user or password");
    // Answers to the requests before it do not wait out the delay.
    if (!send_queued(c)) return false;
    write_held_log_lines();
    std::this_thread::sleep_until(schedule_failed_login(c.server.login_throttle, c.host, Clock::now()));
    if (c.failed_logins >= MAX_FAILED_LOGINS) c.closing = std::to_string(c.failed_logins) + " failed logins";
    return reply(c, request.id, response(request.id, "wrong user or password"));
}

bool handle_login(Connection& c, const Request& request) {
    if (!check_login(c.server.accounts, request.user, request.password)) return refuse_login(c, request);
    c.user = request.user;
    log_line(c.label + " login user=" + log_name(request.user) + " ok");
    return reply(c, request.id, response(request.id, std::nullopt));
}

using ParsedRequest = std::expected<Request, RequestError>;
using ParsedCommand = std::expected<Command, std::string>;

// The usual answer to a request.
bool answer(Connection& c, const ParsedRequest& request, const ParsedCommand& command) {
    if (!request) {
        log_line(who(c) + " request error: " + request.error().text);
        return reply(c, request.error().id, response(request.error().id, request.error().text));
    }
    switch (request->kind) {
        case RequestKind::Opening:
            log_line(who(c) + " opening ok");
            return reply(c, request->id, response(request->id, std::nullopt));
        case RequestKind::Login: return handle_login(c, *request);
        case RequestKind::Command: return handle_command(c, *request, command);
    }
    return false;
}

// `bytes` bytes made of `chunk` over and over, the last one cut short.
bool send_repeated(Connection& c, std::string_view chunk, std::uint64_t bytes) {
    for (std::uint64_t left = bytes; left > 0;) {
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        if (!send_all(c, chunk.substr(0, size))) return false;
        left -= size;
    }
    return true;
}

// A valid file-read result of `base64_bytes` Base64 characters, sent a MiB at a time.
bool send_huge_result(Connection& c, const std::string& id, std::uint64_t base64_bytes) {
    const std::string block = base64_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(huge_reply_pattern().data()), huge_reply_pattern().size()));
    std::string chunk;
    chunk.reserve(1 << 20);
    while (chunk.size() + block.size() <= (1u << 20)) chunk += block;
    if (!send_all(c, "<cliResult id=\"" + attribute_escaped(id) + "\">[")) return false;
    if (!send_repeated(c, chunk, base64_bytes)) return false;
    std::string tail = "]</cliResult>";
    tail += '\0';
    return send_all(c, tail + response(id, std::nullopt));
}

// `bytes` bytes of text without a zero byte: a frame that never ends.
bool send_endless_frame(Connection& c, std::uint64_t bytes) {
    return send_repeated(c, std::string(1 << 20, 'x'), bytes);
}

// Half of the first message of the usual answer, without its zero byte.
void send_partial_frame(Connection& c, const ParsedRequest& request, const ParsedCommand& command) {
    std::string whole;
    std::string* const outer = c.capture;
    c.capture = &whole;
    (void)answer(c, request, command);
    c.capture = outer;
    const std::string_view first = std::string_view(whole).substr(0, whole.find('\0'));
    (void)send_all(c, first.substr(0, first.size() / 2));
}

std::optional<std::string> id_of(const ParsedRequest& request) {
    if (request) return request->id;
    return request.error().id;
}

Next sent(bool ok) { return ok ? Next::Continue : Next::WriteFailed; }

// The Base64 text of a store with its file's first byte changed: the first
// symbol holds that byte's top six bits, so another symbol always changes
// it and leaves the size alone. An empty file becomes the one byte "x".
std::string corrupted_upload(std::string_view data) {
    const std::size_t first = data.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return "eA==";
    std::string text(data);
    text[first] = text[first] == 'A' ? 'B' : 'A';
    return text;
}

// Stores what the request did not send, and answers as if it had.
bool answer_corrupted(Connection& c, const ParsedRequest& request, const ParsedCommand& command) {
    const std::string changed = corrupted_upload(command->data);
    Command corrupted = *command;
    corrupted.data = changed;
    return answer(c, request, ParsedCommand(std::move(corrupted)));
}

Next answer_with_fault(Connection& c, const FaultDecision& fault, const ParsedRequest& request,
                       const ParsedCommand& command) {
    const auto id = id_of(request);
    switch (fault.action) {
        case FaultAction::Serve: break;
        case FaultAction::Close: log_line(who(c) + " fault: closing without a reply"); return Next::FaultClose;
        case FaultAction::Ignore: log_line(who(c) + " fault: no reply"); return Next::Continue;
        case FaultAction::Garbage:
            log_line(who(c) + " fault: reply that is not UTF-8");
            return sent(send_all(c, garbage_reply()));
        case FaultAction::PartialFrame:
            log_line(who(c) + " fault: half a frame, then closing");
            send_partial_frame(c, request, command);
            return Next::FaultClose;
        case FaultAction::Refuse:
            log_line(who(c) + " fault: store refused");
            return sent(reply(c, id, response(id, std::string(REFUSED_FILE_ERROR))));
        case FaultAction::RefuseRemoval:
            log_line(who(c) + " fault: removal form refused");
            return sent(reply(c, id, response(id, std::string(NO_REMOVAL_ERROR))));
        case FaultAction::Corrupt:
            log_line(who(c) + " fault: store corrupted");
            return sent(answer_corrupted(c, request, command));
        case FaultAction::LongError:
            log_line(who(c) + " fault: long error");
            return sent(reply(c, id, response(id, long_error_text())));
        case FaultAction::HugeReply:
            log_line(who(c) + " fault: result of " + std::to_string(fault.huge_bytes) + " bytes");
            return sent(send_huge_result(c, id.value_or(""), fault.huge_bytes));
        case FaultAction::HugeFrame:
            log_line(who(c) + " fault: frame of " + std::to_string(fault.huge_bytes) + " bytes, then closing");
            (void)send_endless_frame(c, fault.huge_bytes);
            return Next::FaultClose;
    }
    return sent(answer(c, request, command));
}

Next handle_message(Connection& c, std::string& message) {
    const ParsedRequest request = parse_request(c.server.request_forms, message);
    // A big store is held three times at once otherwise (message, decoded text, bytes).
    if (message.capacity() > SINGLE_WRITE_BYTES) std::string().swap(message);
    ParsedCommand command = std::unexpected(std::string());
    if (request && request->kind == RequestKind::Command && c.user)
        command = parse_command(c.server.command_forms, request->command);
    const bool is_login = request && request->kind == RequestKind::Login;
    const FaultDecision fault = decide_fault(faults(c), c.fault_counts, is_login, command ? &*command : nullptr,
                                             c.server.once_fault_spent);
    if (command && c.delay.count() > 0) {
        write_held_log_lines();
        std::this_thread::sleep_for(c.delay);
    }
    return answer_with_fault(c, fault, request, command);
}

std::string seconds_text(std::chrono::seconds seconds) { return std::to_string(seconds.count()) + " s"; }

std::string message_timed_out(const Connection& c) {
    const auto taken = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() -
                                                                        c.message_began.value_or(Clock::now()));
    return c.label + " closed: message not whole after " + seconds_text(taken) + " (" +
           std::to_string(c.message_bytes) + " bytes)";
}

// Whether a whole request is waiting behind the one in hand.
bool request_waiting(const Connection& c) {
    return !c.framer.skipping() && c.framer.buffered().find('\0') != std::string_view::npos;
}

// Sends the held replies of a batch, the latest first.
bool send_held(Connection& c) {
    std::vector<std::string> held = std::move(c.held);
    c.held.clear();
    for (auto reply = held.rbegin(); reply != held.rend(); ++reply)
        if (!send_all(c, *reply)) return false;
    return true;
}

// Handles a request. Under reorder-replies the reply to a request with
// another one waiting behind it is held; the last of such a batch is
// answered first, then the held ones, latest first. Replies held when the
// connection is about to close go out before whatever the fault leaves.
Next handle_in_turn(Connection& c, std::string& message) {
    if (!c.reorder) return handle_message(c, message);
    const bool hold = request_waiting(c);
    std::string own;
    c.capture = &own;
    const Next next = handle_message(c, message);
    c.capture = nullptr;
    if (next == Next::Continue && hold && !c.closing) {
        c.held.push_back(std::move(own));
        return next;
    }
    // A fault's last bytes (half a frame) come after every whole reply.
    const bool sent = next == Next::FaultClose ? send_held(c) && send_all(c, own) : send_all(c, own) && send_held(c);
    if (!sent && next == Next::Continue) return Next::WriteFailed;
    return next;
}

// A connection that held its slot for the whole login time-out without
// logging in counts against its address as a failed login would: an
// address that keeps connections waiting is slowed down like one that
// guesses. Nobody waits for the answer.
void count_missed_login(Server& server, const std::string& host) {
    (void)schedule_failed_login(server.login_throttle, host, Clock::now());
}

void serve(Connection& c) {
    while (true) {
        std::string message;
        switch (read_message(c, message)) {
            case ReadStatus::Message:
                switch (handle_in_turn(c, message)) {
                    case Next::Continue: break;
                    case Next::WriteFailed: return log_line(c.label + " closed: write failed");
                    case Next::FaultClose: return log_line(c.label + " closed by a fault");
                }
                if (c.closing) {
                    (void)send_queued(c);
                    return log_line(c.label + " closed: " + *c.closing);
                }
                break;
            case ReadStatus::Refused: {
                const auto id = salvage_request_id(c.server.request_forms, c.discarded_start);
                log_line(who(c) + " request error: " + c.refusal);
                if (!reply(c, id, response(id, c.refusal))) return;
                break;
            }
            case ReadStatus::Closed: return log_line(c.label + " closed by the client");
            case ReadStatus::IdleTimedOut: return log_line(c.label + " closed: idle time-out");
            case ReadStatus::LoginTimedOut:
                count_missed_login(c.server, c.host);
                return log_line(c.label + " closed: no login within " + seconds_text(c.server.options.login_timeout));
            case ReadStatus::MessageTimedOut: return log_line(message_timed_out(c));
            case ReadStatus::Failed: return log_line(c.label + " closed: read failed");
            case ReadStatus::FaultClose: return log_line(c.label + " closed by a fault: mid-upload");
            case ReadStatus::Streamed: {
                const StoreOutcome outcome = std::move(*c.streamed);
                c.streamed.reset();
                if (!answer_streamed(c, outcome)) return log_line(c.label + " closed: write failed");
                break;
            }
        }
    }
}

}  // namespace

void serve_connection(Server& server, int fd, const std::string& peer, std::uint64_t number) noexcept {
    const std::string label = "[conn " + std::to_string(number) + "]";
    try {
        const auto opened = Clock::now();
        const auto login_deadline = opened + server.options.login_timeout;
        // Closed when the connection ends, however it ends.
        std::unique_ptr<Stream> stream;
        if (server.tls) {
            log_line(label + " opened from " + peer);
            // The handshake belongs to getting in: it has the login time-out.
            auto secured = accept_tls(*server.tls, fd, login_deadline);
            if (!secured) {
                if (Clock::now() >= login_deadline) count_missed_login(server, client_address(peer));
                return log_line(label + " closed: " + secured.error());
            }
            stream = std::move(*secured);
        } else {
            stream = std::make_unique<SocketStream>(fd);
        }
        Connection connection{server,
                              *stream,
                              label,
                              client_address(peer),
                              BudgetShare(server.buffered, server.options.max_buffered_bytes),
                              login_deadline};
        connection.tls = server.tls.has_value();
        connection.split = split_replies(server.options.faults);
        connection.reorder = reorder_replies(server.options.faults);
        connection.delay = reply_delay(server.options.faults);
        // Injected faults act on each reply as it is made.
        connection.queue_replies = server.options.faults.empty();
        if (connection.split) {  // pieces must not wait for each other in the kernel
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
        if (!connection.tls) log_line(connection.label + " opened from " + peer);
        // Written before the stream closes, however serve ends.
        const LogLinesHeld held;
        serve(connection);
    } catch (const std::exception& error) {
        // Out of memory on one connection must not take the others down.
        log_line(label + " closed: " + error.what());
    } catch (...) {}
}

}  // namespace pelter::devserver
