#include "connection.hpp"

#include "commands.hpp"
#include "request_log.hpp"
#include "xml_element.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pelter::devserver {
namespace {

constexpr std::size_t READ_CHUNK = 256 * 1024;
// Results up to this size go out in one write together with their response.
constexpr std::size_t SINGLE_WRITE_BYTES = 1 << 20;
// Enough of a refused message to find its request id in.
constexpr std::size_t DISCARDED_START_BYTES = 256;

enum class ReadStatus { Message, TooLarge, Closed, TimedOut, Failed };

struct Connection {
    Server& server;
    int fd;
    std::string label;  // "[conn N]"
    std::string buffer{};
    std::size_t start = 0;    // first byte of `buffer` not yet handed out
    std::size_t scanned = 0;  // bytes of `buffer` known to hold no zero byte
    bool discarding = false;  // skipping the rest of a message that is too large
    std::string discarded_start{};  // its first bytes, for the request id
    std::optional<std::string> user{};
};

bool send_all(Connection& connection, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(connection.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool take_message(Connection& c, std::string& message) {
    const std::size_t from = std::max(c.start, c.scanned);
    const void* zero = std::memchr(c.buffer.data() + from, '\0', c.buffer.size() - from);
    if (!zero) {
        c.scanned = c.buffer.size();
        return false;
    }
    const std::size_t end = static_cast<const char*>(zero) - c.buffer.data();
    if (c.start == 0 && end + 1 == c.buffer.size()) {  // the usual case: hand the buffer over
        c.buffer.resize(end);
        message = std::move(c.buffer);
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
    const int idle_ms = static_cast<int>(c.server.options.idle_timeout.count() * 1000);
    while (true) {
        if (take_message(c, message)) {
            if (!c.discarding && message.size() <= limit) return ReadStatus::Message;
            if (!c.discarding) c.discarded_start = message.substr(0, DISCARDED_START_BYTES);
            c.discarding = false;
            std::string().swap(message);
            return ReadStatus::TooLarge;
        }
        if (c.start > 0) {
            c.buffer.erase(0, c.start);
            c.scanned -= c.start;
            c.start = 0;
        }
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
        const std::size_t old_size = c.buffer.size();
        c.buffer.resize(old_size + READ_CHUNK);
        const ssize_t n = ::recv(c.fd, c.buffer.data() + old_size, READ_CHUNK, 0);
        c.buffer.resize(old_size + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        if (n == 0) return ReadStatus::Closed;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ReadStatus::Failed;
    }
}

// Unrelated messages, as a busy server sends them: one without any request
// id and a result for a request other than `id`.
std::string chatter_for(std::string_view id) {
    std::string text = "<notice id=\"";
    text += id == "0" ? "00" : "0";
    text += "\">qvs-devserver chatter</notice>";
    text += '\0';
    text += "<cliResult id=\"" + attribute_escaped(id) + "0\">(\"chatter\")</cliResult>";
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

std::string who(const Connection& c) { return c.label + " user=" + c.user.value_or("-"); }

bool handle_command(Connection& c, const Request& request) {
    if (!c.user) {
        log_line(who(c) + " command error: not logged in");
        return reply(c, request.id, response(request.id, "not logged in"));
    }
    auto command = parse_command(c.server.command_forms, request.command);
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
    tail += response(request.id, std::nullopt);
    if (c.server.options.chatter && !send_all(c, chatter_for(request.id))) return false;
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

bool handle_message(Connection& c, std::string& message) {
    auto request = parse_request(c.server.request_forms, message);
    // A big store is held three times at once otherwise (message, decoded text, bytes).
    if (message.capacity() > SINGLE_WRITE_BYTES) std::string().swap(message);
    if (!request) {
        log_line(who(c) + " request error: " + request.error().text);
        return reply(c, request.error().id, response(request.error().id, request.error().text));
    }
    switch (request->kind) {
    case RequestKind::Opening:
        log_line(who(c) + " opening ok");
        return reply(c, request->id, response(request->id, std::nullopt));
    case RequestKind::Login: return handle_login(c, *request);
    case RequestKind::Command: return handle_command(c, *request);
    }
    return false;
}

void serve(Connection& c) {
    std::string message;
    while (true) {
        switch (read_message(c, message)) {
        case ReadStatus::Message:
            if (!handle_message(c, message)) return log_line(c.label + " closed: write failed");
            break;
        case ReadStatus::TooLarge: {
            const auto id = salvage_request_id(c.server.request_forms, c.discarded_start);
            log_line(who(c) + " request error: message too large");
            if (!reply(c, id, response(id, "message too large"))) return;
            break;
        }
        case ReadStatus::Closed: return log_line(c.label + " closed by the client");
        case ReadStatus::TimedOut: return log_line(c.label + " closed: idle time-out");
        case ReadStatus::Failed: return log_line(c.label + " closed: read failed");
        }
    }
}

}  // namespace

void serve_connection(Server& server, int fd, std::string peer, std::uint64_t number) noexcept {
    try {
        Connection connection{server, fd, "[conn " + std::to_string(number) + "]"};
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
