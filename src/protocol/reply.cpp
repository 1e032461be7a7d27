#include "reply.hpp"

namespace pelter {
namespace {

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// An error response that carries no request id at all: how a server refuses
// a whole connection (too many connections, say) before it closes.
std::optional<std::string> connection_refusal(std::string_view message) {
    if (!contains(message, "<response") || contains(message, "id=\"")) return std::nullopt;
    return error_text_of(message);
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

Error refused_error(std::string server_text) {
    return make_error(ErrorKind::Refused, std::move(server_text), "server error");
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

std::expected<std::string, Error> await_reply(Session& session, std::string_view id,
                                                    std::optional<std::string>* refusal) {
    const std::string marker = reply_marker(id);
    const Deadline deadline = reply_deadline(session);
    for (int count = 0; count < REPLY_LIMITS.exchange_messages; ++count) {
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
            return std::unexpected(refused_error(*error));
        }
        return message;
    }
    return std::unexpected(make_error(
        ErrorKind::BadReply, "no matching response after " + std::to_string(REPLY_LIMITS.exchange_messages) + " messages"));
}

}  // namespace pelter
