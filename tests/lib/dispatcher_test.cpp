#include "pelter/dispatcher.hpp"

#include "pelter/command.hpp"
#include "peer_session.hpp"
#include "pelter/memory_stream.hpp"
#include "support/scripted_peer.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "support/error_values.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

namespace pelter {
namespace {

using test::cli_result_message;
using test::msg;
using test::response;

// A session whose peer has sent `pieces` and then closed.
struct Fed {
    explicit Fed(std::vector<std::string> pieces) {
        auto owned = std::make_unique<MemoryStream>(std::move(pieces));
        stream = owned.get();
        session = Session(std::move(owned));
    }
    MemoryStream* stream = nullptr;
    Session session{-1};
};

// Sends `count` requests, ids 1 to count, without reading anything.
std::vector<Ticket> send_all(Dispatcher& dispatcher, Session& session, int count) {
    std::vector<Ticket> tickets;
    for (int i = 0; i < count; ++i) {
        const std::string id = session.take_id();
        auto ticket = dispatcher.send("<request id=\"" + id + "\"/>", id);
        EXPECT_TRUE(ticket.has_value());
        if (ticket) tickets.push_back(*ticket);
    }
    return tickets;
}

TEST(Dispatcher, MatchesRepliesByIdWhateverTheOrderOfArrivalAndOfCollection) {
    struct Case {
        const char* what;
        std::vector<int> arrival;     // ids in the order the peer answers
        std::vector<int> collection;  // ids in the order they are collected
    };
    const Case cases[] = {
        {"in order", {1, 2, 3, 4}, {1, 2, 3, 4}},
        {"reversed, collected as sent", {4, 3, 2, 1}, {1, 2, 3, 4}},
        {"shuffled, collected otherwise", {3, 1, 4, 2}, {2, 4, 1, 3}},
        {"in order, collected backwards", {1, 2, 3, 4}, {4, 3, 2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string stream;
        // Each reply a result message and its final response, with the
        // next reply's result message between them.
        for (int id : c.arrival) stream += msg(cli_result_message(std::to_string(id), "r" + std::to_string(id)));
        for (int id : c.arrival) stream += msg(response(std::to_string(id)));
        Fed fed({stream});
        Dispatcher dispatcher(fed.session);
        const auto tickets = send_all(dispatcher, fed.session, 4);
        ASSERT_EQ(tickets.size(), 4u);
        for (int id : c.collection) {
            EXPECT_EQ(dispatcher.collect(tickets[id - 1]),
                      cli_result_message(std::to_string(id), "r" + std::to_string(id)));
        }
        EXPECT_EQ(dispatcher.open(), 0u);
        ASSERT_EQ(fed.stream->written().size(), 4u);
        EXPECT_EQ(fed.stream->written()[3], std::string("<request id=\"4\"/>") + '\0');
    }
}

TEST(Dispatcher, ErrorsAndBareResponsesGoToTheirOwnTicket) {
    Fed fed({msg(response("3")) + msg(response("1", "no such skin", true)) + msg("<event/>") + msg(response("2"))});
    Dispatcher dispatcher(fed.session);
    const auto tickets = send_all(dispatcher, fed.session, 3);
    ASSERT_EQ(tickets.size(), 3u);
    EXPECT_EQ(dispatcher.collect(tickets[1]), response("2"));
    EXPECT_EQ(dispatcher.collect(tickets[0]), std::unexpected(server_error("no such skin")));
    EXPECT_EQ(dispatcher.collect(tickets[2]), response("3"));
    EXPECT_FALSE(dispatcher.connection_lost()) << "a server error is the server's answer, not a lost connection";
}

TEST(Dispatcher, ABrokenConnectionFailsEveryTicketStillOpen) {
    // Ticket 2 is answered and ticket 3 has its result; then the peer closes.
    Fed fed({msg(response("2")) + msg(cli_result_message("3", "r3"))});
    Dispatcher dispatcher(fed.session);
    const auto tickets = send_all(dispatcher, fed.session, 4);
    ASSERT_EQ(tickets.size(), 4u);
    const auto closed = std::unexpected(transport("connection closed"));
    EXPECT_FALSE(dispatcher.connection_lost());
    EXPECT_EQ(dispatcher.collect(tickets[0]), closed);
    EXPECT_TRUE(dispatcher.connection_lost());
    EXPECT_EQ(dispatcher.collect(tickets[3]), closed);
    EXPECT_EQ(dispatcher.collect(tickets[1]), response("2"));
    EXPECT_EQ(dispatcher.collect(tickets[2]), cli_result_message("3", "r3"));
    EXPECT_FALSE(dispatcher.send("<request id=\"5\"/>", "5").has_value());
}

// Replies of other tickets in flight are theirs and do not count against the
// limit of messages a wait reads; stray messages (and the awaited reply) do.
TEST(Dispatcher, OnlyMessagesOfNoOtherTicketCountAgainstTheLimit) {
    struct Case {
        const char* what;
        int stray;
        std::expected<std::string, Error> first;
    };
    const int limit = 1000;  // REPLY_LIMITS.command_messages
    const Case cases[] = {
        {"the reply is the last message allowed", limit - 1, response("1")},
        {"one stray message too many", limit, std::unexpected(bad_reply("no cli response"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string stream;
        for (int id = 40; id >= 2; --id) stream += msg(response(std::to_string(id)));
        for (int i = 0; i < c.stray; ++i) stream += msg("<response id=\"" + std::to_string(900 + i) + "\"/>");
        stream += msg(response("1"));
        Fed fed({stream});
        Dispatcher dispatcher(fed.session);
        const auto tickets = send_all(dispatcher, fed.session, 40);
        ASSERT_EQ(tickets.size(), 40u);
        EXPECT_EQ(dispatcher.collect(tickets[0]), c.first);
        EXPECT_EQ(dispatcher.collect(tickets[39]), response("40"));
    }
}

// A peer that answers three requests and hangs up while more are on their
// way: a send then fails, yet the three replies already received are still
// collected; the tickets after them fail, and so does every later send.
TEST(Dispatcher, RepliesReceivedBeforeAFailedSendAreStillCollected) {
    test::ScriptedPeer peer([](std::size_t index, const std::string& request) {
        const std::string id = request.substr(request.find("id=\"") + 4, 1);
        return test::PeerAnswer{{msg(response(id))}, index == 2, std::chrono::milliseconds(0)};
    });
    Session session = test::connect_to(peer);
    Dispatcher dispatcher(session);
    std::vector<Ticket> tickets;
    for (int i = 1; i <= 3; ++i) {
        const std::string id = session.take_id();
        auto ticket = dispatcher.send("<request id=\"" + id + "\"/>", id);
        ASSERT_TRUE(ticket.has_value());
        tickets.push_back(*ticket);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the peer has closed by now
    // Big requests until one fails: the peer is gone.
    const std::string padding(256 * 1024, 'p');
    std::optional<Error> failure;
    for (int i = 0; i < 64 && !failure; ++i) {
        const std::string id = session.take_id();
        auto ticket = dispatcher.send("<request id=\"" + id + "\">" + padding + "</request>", id);
        if (ticket) tickets.push_back(*ticket);
        else failure = ticket.error();
    }
    ASSERT_TRUE(failure.has_value()) << "no send failed";
    EXPECT_EQ(failure->kind, ErrorKind::Transport);
    EXPECT_EQ(failure->context, "write") << ::testing::PrintToString(*failure);
    EXPECT_TRUE(dispatcher.connection_lost()) << "a failed send is the connection's, while replies are still due";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(dispatcher.collect(tickets[i]), response(std::to_string(i + 1)));
    for (std::size_t i = 3; i < tickets.size(); ++i) EXPECT_FALSE(dispatcher.collect(tickets[i]).has_value());
    EXPECT_FALSE(dispatcher.send("<request id=\"99\"/>", "99").has_value());
    EXPECT_TRUE(session.broken.has_value());
}

// Requests of `bytes` bytes each, ids taken from the session in turn.
std::vector<std::string> padded_requests(Session& session, int count, std::size_t bytes) {
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) {
        const std::string head = "<request id=\"" + session.take_id() + "\">";
        texts.push_back(head + std::string(bytes - head.size() - 10, 'p') + "</request>");
    }
    return texts;
}

std::vector<OutgoingRequest> outgoing_of(const std::vector<std::string>& texts) {
    std::vector<OutgoingRequest> outgoing;
    for (const std::string& text : texts) outgoing.push_back({text, test::request_id(text)});
    return outgoing;
}

// Many requests in one write to a peer whose small receive buffer takes
// them a little at a time: the write goes on where the kernel stopped it,
// in the middle of a request or between two, and the peer reads every
// request whole, in order, while its answers are filed as they come.
TEST(DispatcherBatch, AWriteTheKernelCutsShortGoesOnAndEveryRequestArrivesWhole) {
    test::ScriptedPeer peer(
        [](std::size_t, const std::string& request) { return test::messages({response(test::request_id(request))}); },
        {}, AF_INET, 4096);
    Session session = test::connect_to(peer);
    Dispatcher dispatcher(session);
    const std::vector<std::string> texts = padded_requests(session, 200, 2000 + 7);
    std::vector<OutgoingRequest> outgoing = outgoing_of(texts);
    BatchSent sent = dispatcher.send_batch(outgoing);
    ASSERT_FALSE(sent.error) << *sent.error;
    ASSERT_EQ(sent.tickets.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(dispatcher.collect(sent.tickets[i]), response(test::request_id(texts[i])));
    EXPECT_EQ(peer.requests(), texts);
}

// A peer that hangs up after a few requests of a batch far bigger than the
// sockets hold: the write fails part-way, the requests before the one it
// stopped in have tickets (those the peer answered collect their answers),
// the rest have none, and the session is broken for later sends.
TEST(DispatcherBatch, AWriteThatFailsPartWayGivesTicketsOnlyToWhatWentWhole) {
    constexpr int ANSWERED = 4;
    test::ScriptedPeer peer(
        [](std::size_t index, const std::string& request) {
            return test::PeerAnswer{
                {msg(response(test::request_id(request)))}, index + 1 == ANSWERED, std::chrono::milliseconds(0)};
        },
        {}, AF_INET, 4096);
    Session session = test::connect_to(peer);
    Dispatcher dispatcher(session);
    const std::vector<std::string> texts = padded_requests(session, 64, 256 * 1024);
    std::vector<OutgoingRequest> outgoing = outgoing_of(texts);
    BatchSent sent = dispatcher.send_batch(outgoing);
    ASSERT_TRUE(sent.error) << "the whole batch went";
    EXPECT_EQ(sent.error->kind, ErrorKind::Transport);
    EXPECT_EQ(sent.error->context, "write") << ::testing::PrintToString(*sent.error);
    ASSERT_GE(sent.tickets.size(), std::size_t{ANSWERED});
    ASSERT_LT(sent.tickets.size(), texts.size());
    for (std::size_t i = 0; i < sent.tickets.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent.tickets[i].id, test::request_id(texts[i]));
        const auto reply = dispatcher.collect(sent.tickets[i]);
        if (i < ANSWERED) EXPECT_EQ(reply, response(test::request_id(texts[i])));
        else EXPECT_FALSE(reply.has_value());
    }
    EXPECT_EQ(dispatcher.open(), 0u);
    EXPECT_FALSE(dispatcher.send("<request id=\"99\"/>", "99").has_value());
    EXPECT_TRUE(session.broken.has_value());
}

// Requests go out back to back: a small one must not wait for the peer to
// acknowledge the one before it.
TEST(Dispatcher, TheClientSocketSendsSmallRequestsAtOnce) {
    test::ScriptedPeer peer(test::ScriptedPeer::accept_all());
    Session session = test::connect_to(peer);
    int on = 0;
    socklen_t length = sizeof on;
    ASSERT_EQ(::getsockopt(session.fd(), IPPROTO_TCP, TCP_NODELAY, &on, &length), 0);
    EXPECT_NE(on, 0);
}

// A server that, once the first request has come, writes far more than the
// connection holds before it reads on, while the client still has much to
// send: the client, held in its writes, must read and file meanwhile, or
// each side waits for the other until the send time-out.
TEST(Dispatcher, AServerThatWritesBeforeItReadsOnIsReadWhileTheClientWaitsToWrite) {
    using namespace std::chrono_literals;
    constexpr int REQUESTS = 16;
    const std::string body(1 << 20, 'r');
    std::string chatter;  // 1 MiB of messages of no request
    while (chatter.size() < (1 << 20)) chatter += msg("<event>" + std::string(256 << 10, 'c') + "</event>");
    // More than the socket buffers of both sides can hold, which may grow to tens of megabytes.
    test::PeerAnswer flood{{msg(cli_result_message("1", "first"))}, false, 0ms};
    for (int i = 0; i < 48; ++i) flood.pieces.push_back(chatter);
    flood.pieces.push_back(msg(response("1")));
    const auto script = [flood](std::size_t index, const std::string& request) {
        return index == 0 ? flood : test::messages({response(test::request_id(request))});
    };
    // A small receive buffer: the client's writes find no room soon.
    test::ScriptedPeer peer(script, {}, AF_INET, 64 << 10);
    Session session = test::connect_to(peer, Timeouts{5s, 10s, 10s});
    Dispatcher dispatcher(session);
    std::vector<Ticket> tickets;
    for (int i = 0; i < REQUESTS; ++i) {
        const std::string id = session.take_id();
        auto ticket = dispatcher.send("<request id=\"" + id + "\">" + body + "</request>", id);
        ASSERT_TRUE(ticket) << ticket.error();
        tickets.push_back(*ticket);
    }
    EXPECT_EQ(dispatcher.collect(tickets.front()), cli_result_message("1", "first"));
    for (int i = 1; i < REQUESTS; ++i) EXPECT_EQ(dispatcher.collect(tickets[i]), response(std::to_string(i + 1)));
    EXPECT_EQ(peer.requests().size(), std::size_t{REQUESTS});
}

}  // namespace
}  // namespace pelter
