// exchange: which message of the stream is taken as the reply to a request,
// for the two requests of a login in a row on the same connection, that each
// request goes out as one whole message, and that nothing goes out once the
// connection has closed or a message was over the size limit.
#include "chunked_stream.hpp"
#include "fed_session.hpp"
#include "fuzz_check.hpp"
#include "message_reference.hpp"
#include "reply_model.hpp"

#include "pelter/session.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace {

constexpr int MAX_MESSAGES = 200;

// What exchange must give for request `id` when the peer sends what `model` holds.
std::expected<std::string, std::string> expected_reply(fuzz::MessageModel& model, const std::string& id) {
    for (int count = 0; count < MAX_MESSAGES; ++count) {
        const auto message = model.next();
        if (!message) return std::unexpected(std::string("connection closed"));
        if (message->error) return std::unexpected(*message->error);
        const fuzz::ReferenceReading read = fuzz::reference_reading(message->text);
        if (read.name != "response" || read.id != id) continue;
        if (read.error_text) return std::unexpected("server error: " + *read.error_text);
        return std::string(message->text);
    }
    return std::unexpected(std::string("no matching response after 200 messages"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FedSession fed;
    fuzz::feed(fed, fuzz::split_input(data, size));
    fuzz::MessageModel model(fed.fed, fuzz::MAX_REPLY);
    std::vector<std::string> sent;
    for (const std::string id : {"1", "2"}) {
        const std::string request = "<request id=\"" + id + "\"/>";
        // A session that has failed for good sends nothing more.
        if (!model.ended()) sent.push_back(request + '\0');
        const auto reply = pelter::exchange(fed.session, request, id);
        FUZZ_CHECK(fuzz::shown(reply) == expected_reply(model, id));
        FUZZ_CHECK(fed.session.broken.has_value() == model.ended());
    }
    // Each request went out whole, in one write, with its closing zero byte.
    FUZZ_CHECK(fuzz::take_sent(fed) == sent);
    return 0;
}
