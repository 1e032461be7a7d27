#include "reply.hpp"

#include "server_message.hpp"

namespace pelter {
namespace {

// An error response that carries no request id at all: how a server refuses
// a whole connection (too many connections, say) before it closes. Only a
// start tag read whole is known to have no id.
std::optional<std::string> connection_refusal(const ServerMessage& message) {
    if (message.kind != MessageKind::Response || !message.whole_start_tag || message.id || !message.error_text)
        return std::nullopt;
    return std::string(*message.error_text);
}

}  // namespace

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
    const Deadline deadline = reply_deadline(session);
    for (int count = 0; count < REPLY_LIMITS.exchange_messages; ++count) {
        auto message = receive_message(session, deadline);
        if (!message) return message;
        const ServerMessage read = read_server_message(*message);
        if (read.kind != MessageKind::Response || read.id != id) {
            if (refusal) {
                if (auto error = connection_refusal(read)) *refusal = std::move(error);
            }
            continue;
        }
        if (read.error_text) {
            std::string error(*read.error_text);
            if (refusal) *refusal = error;
            return std::unexpected(refused_error(std::move(error)));
        }
        return message;
    }
    return std::unexpected(
        make_error(ErrorKind::BadReply,
                   "no matching response after " + std::to_string(REPLY_LIMITS.exchange_messages) + " messages"));
}

}  // namespace pelter
