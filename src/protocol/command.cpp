/*
 * Runs one command on a session and takes its reply apart. The run_cli forms build on each other:
 * the first escapes the text, the second wraps it in a request under a fresh id, the last sends it
 * and waits. cli_result and data_block then narrow a reply to its body and to the decoded bytes
 * inside it.
 */
#include "pelter/command.hpp"

#include "pelter/dispatcher.hpp"
#include "pelter/text.hpp"
#include "server_message.hpp"
#include "stored_words.hpp"

namespace pelter {
namespace {

Error bad_reply(std::string detail) { return make_error(ErrorKind::BadReply, std::move(detail)); }

}  // namespace

std::expected<std::string, Error> run_cli(Session& session, std::string_view command) {
    return run_cli_escaped(session, xml_escape(command));
}

// The text must be XML-escaped already. The id goes into the request and the ticket alike, since
// replies are matched to tickets by id.
std::expected<std::string, Error> run_cli_escaped(Session& session, std::string_view escaped_command) {
    const std::string id = session.take_id();
    return run_cli_request(session, reveal_format(REQ_CLI, {id, escaped_command}), id);
}

std::expected<std::string, Error> run_cli_request(Session& session, std::string_view request, std::string_view id) {
    // The window-of-one case of pipelined requests.
    Dispatcher dispatcher(session);
    auto ticket = dispatcher.send(request, std::string(id));
    if (!ticket) return std::unexpected(std::move(ticket.error()));
    return dispatcher.collect(*ticket);
}

// Gives a view rather than a copy, so the message's text must outlive the result.
std::expected<std::string_view, Error> cli_result(std::string_view message) {
    const ServerMessage read = read_server_message(message);
    if (read.kind != MessageKind::CliResult) return std::unexpected(bad_reply("no cliResult in response"));
    if (!read.whole_start_tag) return std::unexpected(bad_reply("malformed cliResult"));
    if (!read.body) return std::unexpected(bad_reply("no closing cliResult"));
    return *read.body;
}

std::expected<Bytes, Error> data_block(std::string_view result) {
    const std::size_t open = result.find('[');
    if (open == std::string_view::npos) return std::unexpected(bad_reply("no data block in response"));
    const std::size_t close = result.rfind(']');
    if (close == std::string_view::npos) return std::unexpected(bad_reply("malformed data block"));
    // "[]" has open 0 and close 1, so it gives no bytes; the test also keeps the length below from
    // wrapping around.
    if (close < open + 2) return Bytes{};
    auto bytes = base64_decode_ignoring_white_space(result.substr(open + 1, close - open - 1));
    if (!bytes) return std::unexpected(make_error(ErrorKind::BadReply, bytes.error(), "base64 decode"));
    return std::move(*bytes);
}

}  // namespace pelter
