/*
 * Runs one command on the server and takes its answer apart. A command is escaped, put into a
 * request under a fresh id and sent; messages are then read until the final response to that id.
 * From the message returned, cli_result cuts out the body, and data_block decodes the base64 held
 * in such a body. Failures come back as error texts.
 */
#include "pelter/command.hpp"

#include "pelter/text.hpp"
#include "reply.hpp"
#include "stored_words.hpp"

#include <optional>

namespace pelter {
namespace {

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

}  // namespace

std::expected<std::string, std::string> run_cli(Session& session, std::string_view command) {
    return run_cli_escaped(session, xml_escape(command));
}

// The command must be escaped already: escaping it again would turn "&amp;" into "&amp;amp;".
std::expected<std::string, std::string> run_cli_escaped(Session& session,
                                                         std::string_view escaped_command) {
    const std::string id = session.take_id();
    return run_cli_request(session, reveal_format(REQ_CLI, {id, escaped_command}), id);
}

std::expected<std::string, std::string> run_cli_request(Session& session, std::string_view request,
                                                        std::string_view id) {
    if (auto sent = send_message(session, request); !sent) return std::unexpected(sent.error());
    const std::string marker = reply_marker(id);
    // The whole reply, result message and final response, within one time-out.
    const Deadline deadline = reply_deadline(session);
    std::optional<std::string> held;
    for (int count = 0; count < REPLY_LIMITS.command_messages; ++count) {
        auto message = receive_message(session, deadline);
        if (!message) {
            // Once the result has arrived, a failed wait for the final response does not lose it;
            // the receive error is returned only when nothing is held.
            if (held) return std::move(*held);
            return message;
        }
        // Messages without this request's marker are passed over, but each still uses up one of
        // the counted reads, so a stream of them cannot keep the loop going.
        if (!contains(*message, marker)) continue;
        // Tested before the response, so a message with both tags counts as the result. A later
        // result replaces an earlier one.
        if (contains(*message, "<cliResult")) {
            held = std::move(*message);
            continue;
        }
        if (contains(*message, "<response")) {
            // A server error outranks a result already held.
            if (auto error = error_text_of(*message))
                return std::unexpected("server error: " + *error);
            if (held) return std::move(*held);
            return message;
        }
    }
    if (held) return std::move(*held);
    return std::unexpected(std::string("no cli response"));
}

// The returned view points into the message, which must outlive it. The tag is searched without
// its ">" so that attributes may follow the name. The body is returned as it stands, with its
// entities still escaped.
std::expected<std::string_view, std::string> cli_result(std::string_view message) {
    const std::size_t tag = message.find("<cliResult");
    if (tag == std::string_view::npos)
        return std::unexpected(std::string("no cliResult in response"));
    const std::size_t tag_end = message.find('>', tag);
    if (tag_end == std::string_view::npos) return std::unexpected(std::string("malformed cliResult"));
    const std::size_t close = message.find("</cliResult>", tag_end + 1);
    if (close == std::string_view::npos) return std::unexpected(std::string("no closing cliResult"));
    return message.substr(tag_end + 1, close - tag_end - 1);
}

// Takes what lies between the first "[" and the last "]": "[QUJD]" decodes to the three bytes
// "ABC", while "[]" is an empty block and not an error.
std::expected<Bytes, std::string> data_block(std::string_view result) {
    const std::size_t open = result.find('[');
    if (open == std::string_view::npos)
        return std::unexpected(std::string("no data block in response"));
    const std::size_t close = result.rfind(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("malformed data block"));
    if (close < open + 2) return Bytes{};
    auto bytes = base64_decode_ignoring_white_space(result.substr(open + 1, close - open - 1));
    if (!bytes) return std::unexpected("base64 decode: " + bytes.error());
    return bytes;
}

}  // namespace pelter
