/*
 * Serves one client of the development server: it cuts zero-terminated requests out of the
 * socket's byte stream, answers them in order and closes the socket at the end. serve alternates
 * between read_message, which fills and splits the buffer, and handle_message, which parses a
 * request, lets the configured faults choose how to treat it and sends the answer. All replies
 * leave through send_all, which can also collect them or send them in small pieces. The Connection
 * carries the state between requests: unread bytes, the logged-in user and the fault counts.
 */
#include "connection.hpp"

#include "commands.hpp"
#include "faults.hpp"
#include "pelter/base64.hpp"
#include "request_log.hpp"
#include "xml_element.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace pelter::devserver {
namespace {

// The most that one recv takes, and so also the most by which the buffer can pass the message
// limit before read_message notices.
constexpr std::size_t READ_CHUNK = 256 * 1024;
// Results up to this size go out in one write together with their response.
constexpr std::size_t SINGLE_WRITE_BYTES = 1 << 20;
// Enough of a refused message to find its request id in.
constexpr std::size_t DISCARDED_START_BYTES = 256;

// Pieces of a reply under the split-replies fault: this many bytes at least,
// at most this many pieces per write.
constexpr std::size_t SPLIT_PIECE_BYTES = 3;
// Bounds the time lost to pauses: 256 pieces with 200 microseconds after each add about 51 ms to
// one write, however large it is.
constexpr std::size_t SPLIT_MAX_PIECES = 256;
constexpr auto SPLIT_PAUSE = std::chrono::microseconds(200);

// After Message and TooLarge the connection goes on; each other status ends serve.
enum class ReadStatus { Message, TooLarge, Closed, TimedOut, Failed, FaultClose };
// What becomes of the connection after a request.
enum class Next { Continue, WriteFailed, FaultClose };

// Lives on the stack of serve_connection, which also closes the descriptor. Between calls start ≤
// scanned ≤ buffer.size() holds, and take_message and read_message must move the three together.
struct Connection {
    Server& server;
    int fd;
    std::string label;  // "[conn N]"
    std::string buffer{};
    std::size_t start = 0;    // first byte of `buffer` not yet handed out
    std::size_t scanned = 0;  // bytes of `buffer` known to hold no zero byte
    bool discarding = false;  // skipping the rest of a message that is too large
    std::string discarded_start{};  // its first bytes, for the request id
    // Empty until a login succeeds and again after one fails; commands are refused while it is
    // empty.
    std::optional<std::string> user{};
    FaultCounts fault_counts{};
    bool split = false;                // split-replies: small pieces, sent apart
    std::string* capture = nullptr;    // when set, replies are collected here instead of sent
};

const std::vector<Fault>& faults(const Connection& c) { return c.server.options.faults; }

// send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL turns a
// write to a closed peer into an error return instead of a SIGPIPE, which would by default end the
// whole server.
bool send_bytes(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool send_split(int fd, std::string_view bytes) {
    // The larger of the two bounds wins: 1000 bytes go out in pieces of 1000 / 256 + 1 = 4, while
    // 1,000,000 bytes need pieces of 3907 to stay within 256 of them.
    const std::size_t piece = std::max(SPLIT_PIECE_BYTES, bytes.size() / SPLIT_MAX_PIECES + 1);
    while (!bytes.empty()) {
        const std::size_t size = std::min(piece, bytes.size());
        if (!send_bytes(fd, bytes.substr(0, size))) return false;
        bytes.remove_prefix(size);
        std::this_thread::sleep_for(SPLIT_PAUSE);  // so that the pieces travel apart
    }
    return true;
}

bool send_all(Connection& connection, std::string_view bytes) {
    // Comes before the split test, so a captured reply is collected whole and without pauses.
    if (connection.capture) {
        connection.capture->append(bytes);
        return true;
    }
    if (connection.split) return send_split(connection.fd, bytes);
    return send_bytes(connection.fd, bytes);
}

bool take_message(Connection& c, std::string& message) {
    // Begins after the bytes already searched, so a large message that arrives in many chunks is
    // scanned once and not again from its start with each chunk.
    const std::size_t from = std::max(c.start, c.scanned);
    const void* zero = std::memchr(c.buffer.data() + from, '\0', c.buffer.size() - from);
    if (!zero) {
        c.scanned = c.buffer.size();
        return false;
    }
    const std::size_t end = static_cast<const char*>(zero) - c.buffer.data();
    // With "abc" and its zero byte alone in the buffer, the string is moved without a copy. With
    // "a" and "b", each ended by a zero byte, the first call copies "a" and sets start to 2; the
    // second copies "b", since start is no longer 0.
    if (c.start == 0 && end + 1 == c.buffer.size()) {  // the usual case: hand the buffer over
        c.buffer.resize(end);
        message = std::move(c.buffer);
        // A moved-from string has unspecified content, so it is emptied explicitly before the
        // offsets go back to 0.
        c.buffer.clear();
        c.start = c.scanned = 0;
    } else {
        message.assign(c.buffer, c.start, end - c.start);
        c.start = c.scanned = end + 1;
    }
    return true;
}

ReadStatus read_message(Connection& c, std::string& message) {
    const auto limit = c.server.options.max_message_bytes;
    // Each poll starts this time anew, so it limits the silence between two arrivals and not the
    // time a whole message takes.
    const int idle_ms = static_cast<int>(c.server.options.idle_timeout.count() * 1000);
    while (true) {
        // Asked before any read, so requests that arrived together are answered in turn without
        // waiting for more input.
        if (take_message(c, message)) {
            // A message of exactly the limit still passes, its zero byte not counted. While
            // discarding, what was found is only the tail of a refused message, so it is refused
            // at any size and the start saved earlier is kept.
            if (!c.discarding && message.size() <= limit) return ReadStatus::Message;
            if (!c.discarding) c.discarded_start = message.substr(0, DISCARDED_START_BYTES);
            c.discarding = false;
            // Swapping with an empty string releases the memory, which clear() would keep for as
            // long as the connection lasts.
            std::string().swap(message);
            return ReadStatus::TooLarge;
        }
        // Only an unfinished message is left here. Moving it to the front once per read, not once
        // per message, keeps a run of small requests cheap.
        if (c.start > 0) {
            c.buffer.erase(0, c.start);
            c.scanned -= c.start;
            c.start = 0;
        }
        if (!c.discarding && close_while_arriving(faults(c), c.fault_counts, c.buffer.size()))
            return ReadStatus::FaultClose;
        // Without a zero byte in more than the limit, the message is already too large. From then
        // on each chunk is dropped as it comes, so memory stays bounded while the stream is
        // followed to the message's end, where the next request begins.
        if (c.discarding || c.buffer.size() > limit) {
            if (!c.discarding) c.discarded_start = c.buffer.substr(0, DISCARDED_START_BYTES);
            c.discarding = true;
            c.buffer.clear();
            c.scanned = 0;
        }
        pollfd waiting{c.fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, idle_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return ReadStatus::TimedOut;
        if (ready < 0) return ReadStatus::Failed;
        // Straight into the buffer's tail: zero-filling a whole chunk first
        // would cost more than most requests themselves.
        const std::size_t old_size = c.buffer.size();
        // Set inside the callback but needed after it, since the buffer's new size alone cannot
        // tell a closed connection from an error. On either, the callback returns the old size and
        // the buffer is unchanged.
        ssize_t n = 0;
        c.buffer.resize_and_overwrite(old_size + READ_CHUNK, [&](char* data, std::size_t) {
            n = ::recv(c.fd, data + old_size, READ_CHUNK, 0);
            return old_size + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
        });
        if (n == 0) return ReadStatus::Closed;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ReadStatus::Failed;
    }
}

// Unrelated messages, as a busy server sends them: one without any request
// id and a result for a request other than `id`.
std::string chatter_for(std::string_view id) {
    // Neither id may equal the client's own. Id "7" gets a notice with "0" and a result with "70";
    // id "0" gets "00" for both, as "0" would match.
    std::string text = "<notice id=\"";
    text += id == "0" ? "00" : "0";
    text += "\">qvs-devserver chatter</notice>";
    text += '\0';
    text += "<cliResult id=\"" + attribute_escaped(id) + "0\">(\"chatter\")</cliResult>";
    text += '\0';
    return text;
}

// A missing id leaves the attribute out, and a missing error means success. The zero byte that
// ends the frame is appended as a character, because in a string literal it would end the text
// early.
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

std::string who(const Connection& c) { return c.label + " user=" + c.user.value_or("-"); }

// The login is tested first because handle_message does not parse commands for a client without
// one; the command then holds only an empty placeholder error, which must not reach the reply.
bool handle_command(Connection& c, const Request& request,
                    const std::expected<Command, std::string>& command) {
    if (!c.user) {
        log_line(who(c) + " command error: not logged in");
        return reply(c, request.id, response(request.id, "not logged in"));
    }
    if (!command) {
        log_line(who(c) + " command error: " + command.error());
        return reply(c, request.id, response(request.id, command.error()));
    }
    auto result = execute_command(c.server, *command);
    const std::string what = who(c) + " command " + describe_command(*command);
    if (!result) {
        log_line(what + " error: " + result.error());
        return reply(c, request.id, response(request.id, result.error()));
    }
    log_line(what + " ok");
    std::string head = "<cliResult id=\"" + attribute_escaped(request.id) + "\">";
    std::string tail = "</cliResult>";
    tail += '\0';
    // A successful command is answered by two frames, the result and then a plain response with
    // the same id.
    tail += response(request.id, std::nullopt);
    if (c.server.options.chatter && !send_all(c, chatter_for(request.id))) return false;
    // A small result is joined with its frame to save writes. A larger one is sent in three parts,
    // so that it is not copied into yet another string; the first failed write stops the rest.
    if (result->size() <= SINGLE_WRITE_BYTES) return send_all(c, head + *result + tail);
    return send_all(c, head) && send_all(c, *result) && send_all(c, tail);
}

bool handle_login(Connection& c, const Request& request) {
    if (!check_login(c.server.accounts, request.user, request.password)) {
        c.user.reset();  // a failed login ends an earlier one
        log_line(c.label + " login user=" + request.user + " error: wrong user or password");
        return reply(c, request.id, response(request.id, "wrong user or password"));
    }
    c.user = request.user;
    log_line(c.label + " login user=" + request.user + " ok");
    return reply(c, request.id, response(request.id, std::nullopt));
}

using ParsedRequest = std::expected<Request, RequestError>;
using ParsedCommand = std::expected<Command, std::string>;

// The usual answer to a request.
bool answer(Connection& c, const ParsedRequest& request, const ParsedCommand& command) {
    // An unreadable request is answered with whatever id the parser could give, possibly none, and
    // the connection stays open.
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
    // With a chunk of 1 MiB, 2.5 MiB go out as two whole chunks and a half. The chunk must not be
    // empty, or the count would never fall.
    for (std::uint64_t left = bytes; left > 0;) {
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        if (!send_all(c, chunk.substr(0, size))) return false;
        left -= size;
    }
    return true;
}

// A valid file-read result of `base64_bytes` Base64 characters, sent a MiB at a time.
bool send_huge_result(Connection& c, const std::string& id, std::uint64_t base64_bytes) {
    // Repeating the block gives valid Base64 only while the pattern's length is a multiple of
    // three; otherwise padding would land in the middle of the result.
    const std::string block = base64_encode(std::span(
        reinterpret_cast<const std::uint8_t*>(huge_reply_pattern().data()), huge_reply_pattern().size()));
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
    // Runs the usual answer in full, so a command is really carried out and a login takes effect
    // although the client gets only half a frame.
    std::string whole;
    c.capture = &whole;
    (void)answer(c, request, command);
    // Must be reset before the half is sent: otherwise it would be appended to the very string it
    // is a view of, and nothing would reach the socket.
    c.capture = nullptr;
    // Cut at the first zero byte, because a command's answer has two frames, and chatter puts its
    // own in front. A first frame of 40 bytes sends 20.
    const std::string_view first = std::string_view(whole).substr(0, whole.find('\0'));
    (void)send_all(c, first.substr(0, first.size() / 2));
}

std::optional<std::string> id_of(const ParsedRequest& request) {
    if (request) return request->id;
    return request.error().id;
}

Next sent(bool ok) { return ok ? Next::Continue : Next::WriteFailed; }

// Only Serve and PartialFrame reach answer. Under the other actions the request is neither carried
// out nor allowed to change the login, whatever the client is sent.
Next answer_with_fault(Connection& c, const FaultDecision& fault, const ParsedRequest& request,
                       const ParsedCommand& command) {
    const auto id = id_of(request);
    switch (fault.action) {
    case FaultAction::Serve: break;
    case FaultAction::Close:
        log_line(who(c) + " fault: closing without a reply");
        return Next::FaultClose;
    case FaultAction::Ignore:
        log_line(who(c) + " fault: no reply");
        return Next::Continue;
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
    // The message may be freed on the next step while the request is used to the end, so nothing
    // in the request may point into the message's text.
    const ParsedRequest request = parse_request(c.server.request_forms, message);
    // A big store is held three times at once otherwise (message, decoded text, bytes).
    if (message.capacity() > SINGLE_WRITE_BYTES) std::string().swap(message);
    // Stays an empty error unless a logged-in client sent a command, so the fault decision gets a
    // null pointer for logins, openings, unreadable requests and commands without a login.
    ParsedCommand command = std::unexpected(std::string());
    if (request && request->kind == RequestKind::Command && c.user)
        command = parse_command(c.server.command_forms, request->command);
    const bool is_login = request && request->kind == RequestKind::Login;
    const FaultDecision fault =
        decide_fault(faults(c), c.fault_counts, is_login, command ? &*command : nullptr);
    return answer_with_fault(c, fault, request, command);
}

// Runs until the client leaves, a read or write fails, the idle time passes or a fault closes the
// connection. The one message string is reused from request to request.
void serve(Connection& c) {
    std::string message;
    while (true) {
        switch (read_message(c, message)) {
        case ReadStatus::Message:
            switch (handle_message(c, message)) {
            // Leaves only the inner switch; the break after it leaves the outer one, and the loop
            // reads the next message.
            case Next::Continue: break;
            case Next::WriteFailed: return log_line(c.label + " closed: write failed");
            case Next::FaultClose: return log_line(c.label + " closed by a fault");
            }
            break;
        // The connection can go on because read_message has skipped to the end of the refused
        // message. Its id is looked for in the few bytes kept from its start, and without one the
        // reply carries no id.
        case ReadStatus::TooLarge: {
            const auto id = salvage_request_id(c.server.request_forms, c.discarded_start);
            log_line(who(c) + " request error: message too large");
            if (!reply(c, id, response(id, "message too large"))) return;
            break;
        }
        case ReadStatus::Closed: return log_line(c.label + " closed by the client");
        case ReadStatus::TimedOut: return log_line(c.label + " closed: idle time-out");
        case ReadStatus::Failed: return log_line(c.label + " closed: read failed");
        case ReadStatus::FaultClose: return log_line(c.label + " closed by a fault: mid-upload");
        }
    }
}

}  // namespace

// Owns the descriptor and closes it on every path, which is why nothing below may close it. Being
// noexcept, it must catch everything itself, as an exception that escaped would terminate the
// process and with it all other connections.
void serve_connection(Server& server, int fd, std::string peer, std::uint64_t number) noexcept {
    try {
        Connection connection{server, fd, "[conn " + std::to_string(number) + "]"};
        connection.split = split_replies(server.options.faults);
        if (connection.split) {  // pieces must not wait for each other in the kernel
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
        log_line(connection.label + " opened from " + peer);
        serve(connection);
    } catch (const std::exception& error) {
        // Out of memory on one connection must not take the others down.
        log_line("[conn " + std::to_string(number) + "] closed: " + error.what());
    } catch (...) {
    }
    ::close(fd);
}

}  // namespace pelter::devserver
