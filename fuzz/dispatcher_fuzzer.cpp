// The reply dispatcher with several requests in flight. The input chooses
// how many tickets are open, in which order the peer answers them, which
// replies carry a result message, what stray messages come between them,
// where the peer closes, and in which order the tickets are collected; the
// stream it builds is cut into reads as the other targets cut theirs. Each
// ticket must get exactly its own reply (its result message when it has one,
// else its response), matched by id and never by position; a ticket whose
// response lies beyond the close gets its result message if that came whole,
// else the transport error. The bytes left over after the layout are fed
// afterwards as an arbitrary stream: a collect then gives an error or a
// message whose id attribute is its own ticket's.
#include "chunked_stream.hpp"
#include "fed_session.hpp"
#include "fuzz_check.hpp"
#include "message_reference.hpp"
#include "reply_model.hpp"

#include "pelter/dispatcher.hpp"
#include "pelter/memory_stream.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::size_t MAX_TICKETS = 12;

// Reads the layout bytes one at a time; zero once they run out.
struct Bytes {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    std::uint8_t next() { return at < size ? data[at++] : 0; }
};

std::string message(std::string text) {
    text += '\0';
    return text;
}

struct Expected {
    std::size_t result_end = 0;    // stream offset after its result message; 0: none
    std::size_t response_end = 0;  // stream offset after its response
    std::string result;
    std::string response;
};

void check_structured(Bytes& in) {
    const std::size_t tickets = 1 + in.next() % MAX_TICKETS;
    std::vector<std::size_t> answer_order(tickets);
    for (std::size_t i = 0; i < tickets; ++i) answer_order[i] = i;
    for (std::size_t i = tickets; i > 1; --i) std::swap(answer_order[i - 1], answer_order[in.next() % i]);
    std::vector<std::size_t> collect_order = answer_order;
    for (std::size_t i = tickets; i > 1; --i) std::swap(collect_order[i - 1], collect_order[in.next() % i]);

    // Ids 1..tickets; strays carry ids no ticket has ("0", "1x", …) or none.
    std::string stream;
    std::vector<Expected> expected(tickets);
    for (std::size_t t : answer_order) {
        const std::string id = std::to_string(t + 1);
        const std::uint8_t shape = in.next();
        for (int stray = 0; stray < shape % 4; ++stray)
            stream += message(stray % 2 ? "<notice>busy</notice>"
                                        : "<cliResult id=\"" + id + "x\">(\"other\")</cliResult>");
        if (shape & 0x10) {
            expected[t].result = "<cliResult id=\"" + id + "\">r" + std::to_string(in.next()) + "</cliResult>";
            stream += message(expected[t].result);
            expected[t].result_end = stream.size();
        }
        expected[t].response = "<response id=\"" + id + "\"/>";
        stream += message(expected[t].response);
        expected[t].response_end = stream.size();
    }
    // The peer closes after `cut` bytes: all of them, or fewer.
    const std::uint8_t cut_byte = in.next();
    const std::size_t cut = cut_byte < 128 ? stream.size() : stream.size() * (cut_byte - 128) / 128;

    auto owned = std::make_unique<pelter::MemoryStream>(std::vector<std::string>{stream.substr(0, cut)}, true);
    pelter::MemoryStream* memory = owned.get();
    pelter::Session session(std::move(owned), pelter::Timeouts{.max_reply = fuzz::MAX_REPLY});
    pelter::Dispatcher dispatcher(session);
    std::vector<pelter::Ticket> sent;
    for (std::size_t t = 0; t < tickets; ++t) {
        const std::string id = session.take_id();
        auto ticket = dispatcher.send("<request id=\"" + id + "\"/>", id);
        FUZZ_CHECK(ticket.has_value());
        sent.push_back(*ticket);
    }
    FUZZ_CHECK(memory->written().size() == tickets);
    for (std::size_t t : collect_order) {
        const auto reply = dispatcher.collect(sent[t]);
        const Expected& e = expected[t];
        if (e.response_end <= cut) {
            FUZZ_CHECK(reply == (e.result_end ? e.result : e.response));
        } else if (e.result_end && e.result_end <= cut) {
            FUZZ_CHECK(reply == e.result);
        } else {
            FUZZ_CHECK(reply == std::unexpected(pelter::make_error(pelter::ErrorKind::Transport, "connection closed")));
        }
    }
    FUZZ_CHECK(dispatcher.open() == 0);
}

// Any stream: every collect ends, with an error or a message whose id is its own.
void check_arbitrary(const std::uint8_t* data, std::size_t size, std::size_t tickets) {
    fuzz::FedSession fed;
    fuzz::feed(fed, fuzz::split_input(data, size));
    pelter::Dispatcher dispatcher(fed.session);
    std::vector<pelter::Ticket> sent;
    for (std::size_t t = 0; t < tickets; ++t) {
        const std::string id = fed.session.take_id();
        auto ticket = dispatcher.send("<request id=\"" + id + "\"/>", id);
        if (!ticket) break;
        sent.push_back(*ticket);
    }
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
        const auto reply = dispatcher.collect(*it);
        if (reply) FUZZ_CHECK(fuzz::reference_reading(*reply).id == it->id);
    }
    FUZZ_CHECK(dispatcher.open() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes layout{data, std::min<std::size_t>(size, 64)};
    check_structured(layout);
    if (size > layout.at) check_arbitrary(data + layout.at, size - layout.at, 1 + (size > 0 ? data[0] % 5 : 0));
    return 0;
}
