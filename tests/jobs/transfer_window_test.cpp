// The transfer window against a scripted peer: the order in which requests
// start and are answered under the count and byte bounds, and what becomes
// of the requests a broken connection lost, with a reconnect left, with
// none, and when a stop comes during the reconnect's back-off.
#include "engine/job_session.hpp"
#include "engine/transfer_window.hpp"
#include "support/scripted_peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

namespace pelter::test {
namespace {

using namespace std::chrono_literals;

// Runs run_transfer over a logged-in session against a local peer whose script decides what is
// answered and when a connection closes. The steps handed to the transfer write each callback into
// a Trace, and the tests compare that record, the returned outcome and the peer's count of
// connections with what the window should do. Each case needs its own peer, session and trace,
// made in that order, because the script and the trace both keep state between requests.
constexpr RequestWindow UNBOUNDED_BYTES{.requests = 3, .bytes = std::uint64_t{1} << 30};

// With the default of no retries a lost connection is final, so a test that expects a reconnect
// has to pass a count. The 5 s timeouts bound the wait on a peer that stays silent.
JobRequest job_for(const ScriptedPeer& peer, RequestWindow in_flight, unsigned retries = 0) {
    return JobRequest{.skin_name = "s",
                      .source_dir = {},
                      .server = peer.host(),
                      .user = "admin",
                      .password = "pw",
                      .port = peer.port(),
                      .timeouts = Timeouts{.connect = 5s, .receive = 5s, .send = 5s},
                      .in_flight = in_flight,
                      .retries = retries};
}

// What a transfer told its steps, in order: "start i" when item i's request
// was asked for, "answer i", "fail i", "reconnecting", "reconnected"; and the
// errors of the failed items.
struct Trace {
    std::vector<std::string> lines;
    std::vector<std::size_t> answered;
    std::vector<std::size_t> failed;
    // Filled together with failed, so errors[i] belongs to item failed[i].
    std::vector<Error> errors;

    // The callbacks hold a pointer to this Trace, which must therefore outlive the transfer and
    // stay where it is. The weights are copied into the request callback, so a temporary vector
    // may be passed.
    TransferSteps steps(const std::vector<std::uint64_t>& weights) {
        return {
            .request = [this, weights](Session& session, std::size_t item) -> std::expected<TransferRequest, Error> {
                lines.push_back("start " + std::to_string(item));
                // The weight is handed over only with the request itself, so the transfer has to
                // ask for an item before it can tell whether the item fits the byte bound.
                return TransferRequest{.command = read_skin_file_request(session, "s", "item-" + std::to_string(item)),
                                       .weight = weights[item]};
            },
            .answered =
                [this](std::size_t item, const std::string&) {
                    lines.push_back("answer " + std::to_string(item));
                    answered.push_back(item);
                },
            .failed =
                [this](std::size_t item, Error error) {
                    lines.push_back("fail " + std::to_string(item));
                    failed.push_back(item);
                    errors.push_back(std::move(error));
                },
            .reconnects = {.reconnecting = [this](const ReconnectAttempt&) { lines.push_back("reconnecting"); },
                           .reconnected = [this] { lines.push_back("reconnected"); }}};
    }
};

// Throws instead of using an ASSERT macro, which gtest allows only in functions returning void;
// the exception still fails the test.
Session logged_in(const JobRequest& job) {
    auto session = open_logged_in_session(job);
    if (!session) throw std::runtime_error(error_text(session.error()));
    return std::move(*session);
}

// Half open: items(4, 8) is 4, 5, 6, 7, and equal ends give an empty list.
std::vector<std::size_t> items(std::size_t from, std::size_t to) {
    std::vector<std::size_t> range;
    for (std::size_t item = from; item < to; ++item) range.push_back(item);
    return range;
}

std::vector<std::uint64_t> weights_of(std::size_t count, std::uint64_t weight = 1) {
    return std::vector<std::uint64_t>(count, weight);
}

TEST(TransferWindow, RequestsStartAndAreAnsweredWithinTheCountAndByteBounds) {
    struct Case {
        const char* name;
        RequestWindow window;
        std::vector<std::uint64_t> weights;
        std::vector<std::string> trace;
    };
    const std::uint64_t big = std::uint64_t{1} << 30;
    // A start line tells that a request was asked for, not that it was sent. Under the byte bound
    // of 100, item 1 is started while item 0 is in flight, but 60 + 60 is too much, so it waits
    // for answer 0. The item of weight 1000 likewise waits for answer 0, then goes out alone, and
    // item 2 waits for answer 1. The count bound needs no weight, so there the next start comes
    // only after an answer has made room.
    const Case cases[] = {
        {"one at a time: each answer before the next start",
         {1, big},
         {1, 1, 1},
         {"start 0", "answer 0", "start 1", "answer 1", "start 2", "answer 2"}},
        {"the count bound",
         {2, big},
         {1, 1, 1, 1},
         {"start 0", "start 1", "answer 0", "start 2", "answer 1", "start 3", "answer 2", "answer 3"}},
        {"the byte bound",
         {10, 100},
         {60, 60, 60},
         {"start 0", "start 1", "answer 0", "start 2", "answer 1", "answer 2"}},
        {"a request heavier than the byte bound goes alone",
         {10, 100},
         {10, 1000, 10, 10},
         {"start 0", "start 1", "answer 0", "start 2", "answer 1", "start 3", "answer 2", "answer 3"}},
        {"within both bounds every request goes before the first answer",
         {10, 100},
         {30, 30, 30},
         {"start 0", "start 1", "start 2", "answer 0", "answer 1", "answer 2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(ScriptedPeer::accept_all());
        ASSERT_TRUE(peer.ok());
        const JobRequest job = job_for(peer, c.window);
        Session session = logged_in(job);
        Trace trace;
        const TransferOutcome outcome = run_transfer(session, job, c.weights.size(), trace.steps(c.weights),
                                                     ResendLost::AtOnce, {});
        EXPECT_EQ(trace.lines, c.trace);
        EXPECT_FALSE(outcome.stopped);
    }
}

// Requests 0 and 1 of a connection are its opening and login; the peer
// answers each later one, but closes the first `breaking` connections at
// their third transfer request without answering it.
ScriptedPeer::Script closing_connections(int breaking) {
    // The counter lives in the mutable lambda and goes up at each connection's request 0, so it
    // carries over from one connection to the next. With `breaking` 1, the first connection
    // answers items 0 and 1 at indexes 2 and 3 and closes at index 4; the second answers
    // everything.
    return [breaking, connection = 0](std::size_t index, const std::string& request) mutable {
        if (index == 0) ++connection;
        if (index == 4 && connection <= breaking) return PeerAnswer{{}, true};
        // The answer repeats the request's own id, by which it is matched to that request.
        return PeerAnswer{{msg(response(request_id(request)))}};
    };
}

bool is_transport(const Error& error) { return error.kind == ErrorKind::Transport; }

// In the second case the first connection answers items 0 and 1, the second answers 2 and 3 and is
// closed on 4. The only retry is spent by then, so 4 to 7 fail and no third connection is opened.
TEST(TransferWindow, RequestsALostConnectionTookGoAgainOrFailWithTheirOwnErrors) {
    constexpr std::size_t ITEMS = 8;
    struct Case {
        const char* name;
        unsigned retries;
        int breaking;  // connections the peer closes
        std::vector<std::size_t> answered;
        std::vector<std::size_t> failed;
        std::size_t connections;
    };
    // Three in flight: the loss comes while the window is full.
    const Case cases[] = {
        {"sent again once each, in their order", 1, 1, items(0, ITEMS), {}, 2},
        {"no reconnect left after the second loss", 1, 2, items(0, 4), items(4, ITEMS), 2},
        {"no reconnect at all", 0, 1, items(0, 2), items(2, ITEMS), 1},
    };
    // Both ways of resending must give the same answers and failures in the same order here, so
    // one table serves them.
    for (const ResendLost resend : {ResendLost::AtOnce, ResendLost::AfterPass}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (resend == ResendLost::AtOnce ? ", at once" : ", after the pass"));
            ScriptedPeer peer(closing_connections(c.breaking));
            ASSERT_TRUE(peer.ok());
            // Each item weighs 1 against a byte bound of 2^30, so only the count of three limits
            // the window.
            const JobRequest job = job_for(peer, UNBOUNDED_BYTES, c.retries);
            Session session = logged_in(job);
            Trace trace;
            const TransferOutcome outcome = run_transfer(session, job, ITEMS, trace.steps(weights_of(ITEMS)), resend,
                                                         {});
            EXPECT_FALSE(outcome.stopped);
            EXPECT_EQ(trace.answered, c.answered) << ::testing::PrintToString(trace.lines);
            EXPECT_EQ(trace.failed, c.failed) << ::testing::PrintToString(trace.lines);
            // Holds for an empty list too; the number of errors is covered by the check of the
            // failed items, as both grow together.
            EXPECT_TRUE(std::ranges::all_of(trace.errors, is_transport)) << ::testing::PrintToString(trace.errors);
            EXPECT_EQ(std::ranges::count(trace.lines, "reconnecting"), c.retries > 0 ? 1 : 0);
            // The first request on the new connection is the first one lost.
            if (auto at = std::ranges::find(trace.lines, "reconnected"); at != trace.lines.end()) {
                // Guards the at[1] below from reading past the end of the trace.
                ASSERT_NE(at + 1, trace.lines.end());
                EXPECT_EQ(at[1], "start 2");
            }
            EXPECT_EQ(peer.connections(), c.connections);
        }
    }
}

TEST(TransferWindow, AStopDuringTheReconnectsBackOffLeavesTheLostUnansweredNotFailed) {
    constexpr std::size_t ITEMS = 8;
    for (const ResendLost resend : {ResendLost::AtOnce, ResendLost::AfterPass}) {
        SCOPED_TRACE(resend == ResendLost::AtOnce ? "at once" : "after the pass");
        ScriptedPeer peer(closing_connections(1));
        ASSERT_TRUE(peer.ok());
        const JobRequest job = job_for(peer, UNBOUNDED_BYTES, 2);
        Session session = logged_in(job);
        Trace trace;
        std::stop_source stop;
        TransferSteps steps = trace.steps(weights_of(ITEMS));
        // Asking for the stop inside this callback places it after the loss and before the new
        // connection without any timing. The callback replaces the one from Trace, so it has to
        // write the trace line itself.
        steps.reconnects.reconnecting = [&](const ReconnectAttempt&) {
            trace.lines.push_back("reconnecting");
            stop.request_stop();
        };
        const TransferOutcome outcome = run_transfer(session, job, ITEMS, steps, resend, stop.get_token());
        EXPECT_TRUE(outcome.stopped);
        EXPECT_EQ(trace.answered, items(0, 2));
        EXPECT_TRUE(trace.failed.empty()) << ::testing::PrintToString(trace.lines);
        // How many of the six items left were already sent when the loss was noticed can vary, so
        // only this minimum and the sum below are checked.
        EXPECT_GE(outcome.unanswered, 1u);  // the request the peer closed on, at least
        EXPECT_EQ(trace.answered.size() + outcome.unanswered + outcome.not_sent, ITEMS);
        // Two retries were allowed, yet the stop must keep even the first from connecting.
        EXPECT_EQ(peer.connections(), 1u);
    }
}

}  // namespace
}  // namespace pelter::test
