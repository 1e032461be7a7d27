// run_cli: the request it sends, which message of the stream is taken as
// the command's result (a held result message, the final response, or an
// error), and the result readers applied to it as the skin operations do.
#include "chunked_stream.hpp"
#include "fed_session.hpp"
#include "fuzz_check.hpp"
#include "message_reference.hpp"
#include "reply_model.hpp"

#include "obfuscate.hpp"
#include "pelter/command.hpp"
#include "pelter/parse.hpp"
#include "pelter/session.hpp"
#include "pelter/text.hpp"
#include "stored_words.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int MAX_MESSAGES = 1000;

// What run_cli must give for its first request (id 1) when the peer sends what `model` holds.
std::expected<std::string, std::string> expected_result(fuzz::MessageModel& model) {
    std::optional<std::string> held;
    for (int count = 0; count < MAX_MESSAGES; ++count) {
        const auto message = model.next();
        if (!message || message->error) {
            if (held) return *held;
            if (!message) return std::unexpected(std::string("connection closed"));
            return std::unexpected(*message->error);
        }
        const fuzz::ReferenceReading read = fuzz::reference_reading(message->text);
        if (read.id != "1") continue;
        if (read.name == "cliResult") {
            held = std::string(message->text);
            continue;
        }
        if (read.name == "response") {
            if (read.error_text) return std::unexpected("server error: " + *read.error_text);
            if (held) return *held;
            return std::string(message->text);
        }
    }
    if (held) return *held;
    return std::unexpected(std::string("no cli response"));
}

// The readers that the skin operations apply to a result must take any of them.
void read_result(const std::string& reply) {
    (void)pelter::parse_skin_name(reply);
    const auto result = pelter::cli_result(reply);
    if (!result) return;
    const std::string unescaped = pelter::unescape_result(*result);
    (void)pelter::parse_name_list(unescaped);
    (void)pelter::parse_skin_files(unescaped);
    (void)pelter::data_block(*result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FedSession fed;
    fuzz::feed(fed, fuzz::split_input(data, size));
    fuzz::MessageModel model(fed.fed, fuzz::MAX_REPLY);
    const std::string command = "CMD \"<a & b>\"";
    const auto reply = pelter::run_cli(fed.session, command);
    FUZZ_CHECK(fuzz::shown(reply) == expected_result(model));
    // The command went out escaped, in the command request of id 1, in one write.
    const std::string request = pelter::reveal_format(pelter::REQ_CLI, {"1", pelter::xml_escape(command)});
    FUZZ_CHECK(fuzz::take_sent(fed) == std::vector<std::string>{request + '\0'});
    if (reply) read_result(*reply);
    return 0;
}
