// Requests that arrive back to back, sent before any reply is read: the
// server reads on while its replies wait to be taken, answers in order, and
// under reorder-replies answers such a batch in another order.
#include "support/devserver.hpp"

#include "pelter/command.hpp"
#include "pelter/dispatcher.hpp"
#include "pelter/skins.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace pelter {
namespace {

using namespace std::chrono_literals;
using test::DevServer;
using test::DevServerOptions;

// A file's content, different for each `seed`.
Bytes content(std::size_t size, unsigned seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131 + seed * 7) % 251);
    return bytes;
}

// The id a message carries: the text of its first id="…".
std::string id_of(std::string_view message) {
    const std::size_t at = message.find("id=\"");
    if (at == std::string_view::npos) return {};
    const std::size_t open = at + 4;
    return std::string(message.substr(open, message.find('"', open) - open));
}

struct Sent {
    std::string id;
    bool read = false;  // a file read, whose result is the content of `seed`
    unsigned seed = 0;
};

// The next reply on the stream: its result message and its final response.
struct Reply {
    std::string id;
    std::string result;
    std::string response;
};

std::expected<Reply, std::string> next_reply(Session& session) {
    Reply reply;
    auto message = receive_message(session);
    if (!message) return std::unexpected(error_text(message.error()));
    if (message->starts_with("<cliResult")) {
        reply.result = std::move(*message);
        message = receive_message(session);
        if (!message) return std::unexpected(error_text(message.error()));
        if (id_of(*message) != id_of(reply.result)) return std::unexpected("a result without its response");
    }
    reply.id = id_of(*message);
    reply.response = std::move(*message);
    return reply;
}

// `count` stores of 100 bytes into skin "pipe", each with its zero byte,
// as one text to be written at once, and their ids.
struct StoreBatch {
    std::string bytes;
    std::vector<std::string> ids;
};

StoreBatch small_stores(Session& session, unsigned count) {
    StoreBatch batch;
    for (unsigned i = 0; i < count; ++i) {
        const CommandRequest store = store_skin_file_request(session, "pipe", "f" + std::to_string(i), content(100, i));
        batch.bytes += store.text;
        batch.bytes += '\0';
        batch.ids.push_back(store.id);
    }
    return batch;
}

// How many store lines the server's log holds so far.
std::size_t stores_logged(const DevServer& server) { return server.log_count("command STORESERVERSKINFILE"); }

// Logs in with short bounds: a server that stops reading fails the sends.
Session quick_session(const DevServer& server) {
    Session session = test::open_session(server);
    session.limits.send = 5000ms;
    session.limits.receive = 5000ms;
    return session;
}

// Stores and read-backs of 64 KiB each, 500 requests in all: megabytes each
// way, more than the sockets of both sides hold, so that a server that
// stopped reading while its replies wait would leave the client's sends
// waiting for ever.
TEST(PipelinedRequests, FiveHundredSentBeforeAnyReplyAreAnsweredInOrder) {
    DevServer server = DevServer::start();
    Session session = quick_session(server);
    ASSERT_TRUE(create_skin(session, "pipe"));
    std::vector<Sent> sent;
    for (unsigned pair = 0; pair < 250; ++pair) {
        const Bytes bytes = content(64 * 1024, pair);
        const CommandRequest store = store_skin_file_request(session, "pipe", "f.bin", bytes);
        ASSERT_TRUE(send_message(session, store.text)) << "store " << pair;
        sent.push_back({store.id});
        const CommandRequest read = read_skin_file_request(session, "pipe", "f.bin");
        ASSERT_TRUE(send_message(session, read.text)) << "read " << pair;
        sent.push_back({read.id, true, pair});
    }
    for (const Sent& request : sent) {
        SCOPED_TRACE(request.id);
        auto reply = next_reply(session);
        ASSERT_TRUE(reply) << reply.error();
        ASSERT_EQ(reply->id, request.id);
        EXPECT_EQ(reply->response, "<response id=\"" + request.id + "\"/>");
        // A read comes after its store and before the next one.
        if (request.read) {
            EXPECT_TRUE(read_skin_file_reply(reply->result) == content(64 * 1024, request.seed));
        }
    }
}

// Stores and reads written together by the dispatcher, many requests in one
// write: the server takes each as a request of its own, and every ticket
// gets its own reply, a read the content its store wrote.
TEST(PipelinedRequests, RequestsWrittenTogetherAreEachTakenAndAnswered) {
    DevServer server = DevServer::start();
    Session session = quick_session(server);
    ASSERT_TRUE(create_skin(session, "pipe"));
    std::vector<CommandRequest> commands;
    for (unsigned i = 0; i < 100; ++i) {
        const std::string name = "d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".css";
        commands.push_back(store_skin_file_request(session, "pipe", name, content(2048 + i, i)));
        commands.push_back(read_skin_file_request(session, "pipe", name));
    }
    std::vector<OutgoingRequest> outgoing;
    for (CommandRequest& command : commands) outgoing.push_back({command.text, command.id});
    Dispatcher dispatcher(session);
    BatchSent sent = dispatcher.send_batch(outgoing);
    ASSERT_FALSE(sent.error) << *sent.error;
    ASSERT_EQ(sent.tickets.size(), commands.size());
    for (std::size_t i = 0; i < sent.tickets.size(); ++i) {
        SCOPED_TRACE(commands[i].id);
        EXPECT_EQ(sent.tickets[i].id, commands[i].id);
        auto reply = dispatcher.collect(sent.tickets[i]);
        ASSERT_TRUE(reply) << reply.error();
        if (i % 2 == 1) {
            EXPECT_TRUE(read_skin_file_reply(*reply) == content(2048 + i / 2, static_cast<unsigned>(i / 2)));
        }
    }
    auto files = list_skin_files(session, "pipe");
    ASSERT_TRUE(files) << files.error();
    EXPECT_EQ(files->size(), 100u);
    // The lines of requests answered together are written together, before
    // the answers.
    EXPECT_EQ(stores_logged(server), 100u);
}

// Replies to requests that arrived together may go out together, but never
// wait for a request still arriving: a client whose window is full sends
// nothing more until it has an answer. Two whole stores and the first half
// of a third, in one write: both answers come while the third is unfinished,
// and the third is answered once its rest arrives.
TEST(PipelinedRequests, AnswersDoNotWaitForARequestStillArriving) {
    DevServer server = DevServer::start();
    Session session = quick_session(server);
    ASSERT_TRUE(create_skin(session, "pipe"));
    const StoreBatch batch = small_stores(session, 3);
    const std::string& bytes = batch.bytes;
    const std::vector<std::string>& ids = batch.ids;
    const std::size_t cut = bytes.size() - 40;
    const std::string_view first[] = {std::string_view(bytes).substr(0, cut)};
    ASSERT_TRUE(session.stream().write(first, std::nullopt));
    for (std::size_t i = 0; i < 2; ++i) {
        auto reply = next_reply(session);
        ASSERT_TRUE(reply) << "answer " << i << " while the last store is unfinished: " << reply.error();
        EXPECT_EQ(reply->response, "<response id=\"" + ids[i] + "\"/>");
    }
    // Nor does a log line wait: each came before its answer.
    EXPECT_EQ(stores_logged(server), 2u);
    const std::string_view rest[] = {std::string_view(bytes).substr(cut)};
    ASSERT_TRUE(session.stream().write(rest, std::nullopt));
    auto last = next_reply(session);
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(last->response, "<response id=\"" + ids[2] + "\"/>");
    EXPECT_EQ(stores_logged(server), 3u);
}

// Each batch of requests that arrived together is answered latest first;
// every request still gets exactly its own reply.
TEST(PipelinedRequests, ReorderRepliesAnswersABatchLatestFirst) {
    DevServerOptions options;
    options.extra_args = {"--fault", "reorder-replies"};
    DevServer server = DevServer::start(options);
    Session session = quick_session(server);
    ASSERT_TRUE(create_skin(session, "pipe"));
    const StoreBatch batch = small_stores(session, 20);
    const std::vector<std::string>& ids = batch.ids;
    // One write: the server finds the whole batch in its first read.
    ASSERT_TRUE(send_message(session, std::string_view(batch.bytes).substr(0, batch.bytes.size() - 1)));
    std::vector<std::string> answered;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto reply = next_reply(session);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(reply->response, "<response id=\"" + reply->id + "\"/>");
        answered.push_back(reply->id);
    }
    EXPECT_EQ(answered, std::vector<std::string>(ids.rbegin(), ids.rend()));
    // Later requests, one at a time, are answered as usual.
    auto skins = list_skins(session);
    ASSERT_TRUE(skins) << skins.error();
    EXPECT_EQ(*skins, std::vector<std::string>{"pipe"});
}

}  // namespace
}  // namespace pelter
