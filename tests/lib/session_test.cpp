/*
 * These tests run a Session against a scripted peer on the loopback interface and pin its
 * behaviour from connecting to closing. They cover splitting the byte stream into zero-terminated
 * messages, the time and size limits, the login sequence, and who owns the socket. A failure of
 * the stream is stored in session.broken and ends the session, whereas a message that is merely
 * bad leaves it usable. The order of a session's calls matters throughout, because request ids
 * count up from 1: the opening takes 1, the login 2 and the first command 3.
 */
#include "pelter/session.hpp"

#include "pelter/command.hpp"

#include "support/error_values.hpp"
#include "obfuscate.hpp"
#include "pelter/text.hpp"
#include "peer_session.hpp"
#include "support/scripted_peer.hpp"
#include "stored_words.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace pelter {
namespace {

using test::cli_result_message;
using test::messages;
using test::msg;
using test::PeerAnswer;
using test::response;
using test::ScriptedPeer;
using test::trickle;

using test::connect_to;
using test::loopback_address;
using test::LoopbackAddress;
using test::QUICK;
using namespace std::chrono_literals;

// The context "utf8" marks errors about the encoding of a message; they are bad replies, not
// failures of the transport.
Error not_utf8(std::string detail) { return bad_reply(std::move(detail), "utf8"); }

// Its text depends on the 300 ms read time-out in QUICK; changing that value means changing this
// one.
const Error READ_TIMED_OUT = transport("timed out after 0.3 s", "read");
const Error CLOSED = transport("connection closed");
using Clock = std::chrono::steady_clock;

// A port on which nothing listens (bound, then closed again).
std::uint16_t unused_port(int family) {
    const int fd = socket(family, SOCK_STREAM, 0);
    LoopbackAddress address = loopback_address(family);
    auto* where = reinterpret_cast<sockaddr*>(&address.storage);
    EXPECT_EQ(bind(fd, where, address.length), 0);
    // Reads back the address the socket was bound to, which is where the port number comes from.
    // The socket must still be open for this.
    getsockname(fd, where, &address.length);
    close(fd);
    return address.port();
}

bool ipv6_loopback_available() {
    // Starting a peer on the IPv6 loopback address is the test itself: a machine without one
    // cannot open the listener.
    ScriptedPeer probe(ScriptedPeer::accept_all(), {}, AF_INET6);
    return probe.ok();
}

TEST(Receive, TwoMessagesInOneReadNeedNoFurtherRead) {
    // The peer then stays silent: a further read would time out.
    ScriptedPeer peer(ScriptedPeer::in_order({}), messages({"first", "second"}));
    // Both messages are likely to arrive in one read, so the first call has to keep the second
    // message in the buffer for the next call.
    Session session = connect_to(peer);
    EXPECT_EQ(receive_message(session), "first");
    EXPECT_EQ(receive_message(session), "second");
    EXPECT_TRUE(session.buffered().empty());
    EXPECT_EQ(receive_message(session), std::unexpected(READ_TIMED_OUT));
}

TEST(Receive, MessageSplitOverSeveralReadsComesWhole) {
    // The cuts fall inside a tag, just before a terminator and just after one. The pieces that
    // begin with a zero byte need an explicit length, because a string made from the bare literal
    // would end at once.
    ScriptedPeer peer(ScriptedPeer::in_order({}), PeerAnswer{{"<resp", "onse id=\"1\"", "/>", std::string("\0<ne", 4),
                                                              "xt/>", std::string("\0", 1)}});
    Session session = connect_to(peer);
    EXPECT_EQ(receive_message(session), "<response id=\"1\"/>");
    EXPECT_EQ(receive_message(session), "<next/>");
}

TEST(Receive, EmptyMessagesAndLargeOnes) {
    // The odd 17 bytes keep the size from being a multiple of a round buffer size, so the end of
    // the message falls inside a read.
    const std::string large(3 * 1024 * 1024 + 17, 'x');
    ScriptedPeer peer(ScriptedPeer::in_order({}), PeerAnswer{{msg(""), msg(large), msg("\xC3\xA9")}, true});
    Session session = connect_to(peer);
    // A lone zero byte is a complete, empty message and must not be taken for a closed connection
    // or for no data.
    EXPECT_EQ(receive_message(session), "");
    EXPECT_EQ(receive_message(session), large);
    EXPECT_EQ(receive_message(session), "\xC3\xA9");
    // The peer closes after its last piece, so the end of the stream shows as an error only once
    // the complete messages have been handed out.
    EXPECT_EQ(receive_message(session), std::unexpected(CLOSED));
}

TEST(Receive, InvalidUtf8IsConsumedAndDescribed) {
    ScriptedPeer peer(ScriptedPeer::in_order({}),
                      PeerAnswer{{msg("ok\xFF"), msg("ab\xE2\x82"), msg("\xF0\x9F\x98z"), msg("after")}});
    Session session = connect_to(peer);
    // Three kinds of damage are told apart. FF can start nothing, so one byte is bad at index 2.
    // E2 82 is a good start cut off by the end of the message, so it is incomplete. F0 9F 98 is a
    // good start broken by z, so three bytes are bad from index 0.
    EXPECT_EQ(receive_message(session), std::unexpected(not_utf8("invalid utf-8 sequence of 1 bytes from index 2")));
    EXPECT_EQ(receive_message(session), std::unexpected(not_utf8("incomplete utf-8 byte sequence from index 2")));
    EXPECT_EQ(receive_message(session), std::unexpected(not_utf8("invalid utf-8 sequence of 3 bytes from index 0")));
    // The bad messages were taken out of the buffer whole; otherwise this call would meet one of
    // them again.
    EXPECT_EQ(receive_message(session), "after");
}

TEST(Receive, AMessageOverTheLimitFailsAndEndsTheSession) {
    const Error too_large = transport("reply larger than 1000 bytes", "read");
    Timeouts limits = QUICK;
    // The limit counts the text without its zero byte: a message of 1000 bytes passes and one of
    // 1001 fails.
    limits.max_reply = 1000;
    // At the limit, one byte past it whole, and one that never ends (the
    // peer stays open: the size, not the time-out, ends the wait).
    const std::string endless(1 << 20, 'e');
    // In the first case "next" is never delivered: the third receive repeats the error, because
    // the session ended with the message that was too large.
    const std::pair<PeerAnswer, std::vector<std::expected<std::string, Error>>> cases[] = {
        {PeerAnswer{{msg(std::string(1000, 'a')), msg(std::string(1001, 'b')), msg("next")}},
         {std::string(1000, 'a'), std::unexpected(too_large), std::unexpected(too_large)}},
        {PeerAnswer{{msg("first"), endless}}, {std::string("first"), std::unexpected(too_large)}},
    };
    for (const auto& [stream, expected] : cases) {
        ScriptedPeer peer(ScriptedPeer::in_order({}), stream);
        Session session = connect_to(peer, limits);
        for (const auto& result : expected) EXPECT_EQ(receive_message(session), result);
        ASSERT_TRUE(session.broken);
        EXPECT_EQ(session.broken->cause, SessionFailure::Cause::TooLarge);
        // The slack of 64 KiB allows for one read that overshoots the limit. The endless message
        // is 1 MiB, so reading it to its end would exceed the bound clearly.
        EXPECT_LT(session.buffered().size(), 1000u + 64 * 1024);  // the endless frame was not read on
    }
}

TEST(Receive, AReplyMustArriveWholeWithinTheTimeOut) {
    // Each byte, or each message, comes well within the time-out of the one
    // before: only a deadline for the whole reply ends the wait.
    const Timeouts timeouts{2000ms, 1000ms, 2000ms};
    const std::string reply = msg(response("1"));
    // Ten events at 250 ms intervals put the reply about 2.5 s away, well past the deadline of 1
    // s, although no single pause comes near it.
    PeerAnswer chattering{{}, false, 250ms};
    for (int i = 0; i < 10; ++i) chattering.pieces.push_back(msg("<event/>"));
    chattering.pieces.push_back(reply);
    using Operation = std::function<std::expected<std::string, Error>(Session&)>;
    // Both ways of waiting for a reply are tried, since each has to carry one deadline across the
    // unrelated messages it skips.
    const Operation exchange_one = [](Session& session) { return exchange(session, "<ask/>", "1"); };
    const Operation run_cli_one = [](Session& session) { return run_cli(session, "X"); };
    const std::pair<PeerAnswer, Operation> cases[] = {
        {trickle(reply, 300ms), exchange_one},
        {chattering, exchange_one},
        {chattering, run_cli_one},
    };
    for (const auto& [answer, operation] : cases) {
        ScriptedPeer peer(ScriptedPeer::in_order({answer}));
        Session session = connect_to(peer, timeouts);
        const auto start = Clock::now();
        EXPECT_EQ(operation(session), std::unexpected(transport("timed out after 1 s", "read")));
        // The bound lies above the deadline of 1 s to allow for a slow machine, but still shows
        // that the wait did not last until the chattering peer sent its reply.
        EXPECT_LT(Clock::now() - start, 2500ms);
    }
}

// After a failure of the stream every call fails at once with its error,
// and nothing more is sent.
TEST(BrokenSession, LaterCallsFailAtOnceWithTheSameError) {
    Timeouts limits = QUICK;
    limits.max_reply = 100;
    const std::pair<PeerAnswer, Error> cases[] = {
        {PeerAnswer{}, READ_TIMED_OUT},
        {PeerAnswer{{}, true}, CLOSED},
        {PeerAnswer{{msg(std::string(101, 'x'))}}, transport("reply larger than 100 bytes", "read")},
        // A result arrived before the time-out: the command has it, the session still ends.
        {PeerAnswer{{msg(cli_result_message("1", "r"))}}, READ_TIMED_OUT},
    };
    for (const auto& [answer, error] : cases) {
        SCOPED_TRACE(error_text(error));
        // A second answer is scripted on purpose: if a later call did send something, the peer
        // would reply and the call could succeed, which the checks below would show.
        ScriptedPeer peer(ScriptedPeer::in_order({answer, messages({response("2")})}));
        Session session = connect_to(peer, limits);
        const auto first = run_cli(session, "X");
        // In the last case the result arrived but the final response did not. The command still
        // returns its result, and the time-out is left for the calls that follow.
        if (first) {
            EXPECT_EQ(*first, cli_result_message("1", "r"));
        } else {
            EXPECT_EQ(first.error(), error);
        }
        ASSERT_TRUE(session.broken);
        EXPECT_EQ(session.broken->error, error);
        const auto start = Clock::now();
        EXPECT_EQ(run_cli(session, "Y"), std::unexpected(error));
        EXPECT_EQ(exchange(session, "<ask/>", "3"), std::unexpected(error));
        EXPECT_EQ(send_message(session, "<more/>"), std::unexpected(error));
        EXPECT_EQ(receive_message(session), std::unexpected(error));
        // 200 ms is less than the read time-out of 300 ms, so none of the four calls can have
        // waited for the peer.
        EXPECT_LT(Clock::now() - start, 200ms);
        // The one request is that of the first command; nothing was written after the failure.
        EXPECT_EQ(peer.requests().size(), 1u);
    }
}

TEST(BrokenSession, BadUtf8LeavesTheSessionUsable) {
    ScriptedPeer peer(ScriptedPeer::in_order({messages({"\xFF<response id=\"1\"/>"}), messages({response("2")})}));
    Session session = connect_to(peer);
    // The damaged message was consumed up to its zero byte, so the stream is still in step and the
    // next command can read its own answer.
    EXPECT_FALSE(run_cli(session, "X"));
    EXPECT_FALSE(session.broken);
    // The failed command used up id 1, so this one waits for 2. With no result message before it,
    // the final response itself is returned.
    EXPECT_EQ(run_cli(session, "Y"), response("2"));
}

TEST(Send, SendsTheTextAndOneZeroByte) {
    // The answer is tied to the second request, so "done" also shows that the peer has read both
    // requests by the time they are compared.
    ScriptedPeer peer(ScriptedPeer::in_order({PeerAnswer{}, PeerAnswer{{msg("done")}}}));
    Session session = connect_to(peer);
    // 5 MiB is more than a socket normally takes in one write, so sending has to continue after
    // partial writes without losing or repeating bytes.
    const std::string large(5 * 1024 * 1024, 'q');
    ASSERT_TRUE(send_message(session, "<first/>"));
    ASSERT_TRUE(send_message(session, large));
    EXPECT_EQ(receive_message(session), "done");
    EXPECT_EQ(peer.requests(), (std::vector<std::string>{"<first/>", large}));
}

TEST(Send, ClosedPeerGivesAWriteErrorAndNoSignal) {
    ScriptedPeer peer(ScriptedPeer::in_order({}), PeerAnswer{{}, true});
    Session session = connect_to(peer);
    // Waiting for the close first makes sure that the writes below meet a peer that is gone.
    ASSERT_TRUE(peer.wait_closed(1));
    const std::string chunk(64 * 1024, 'z');
    std::expected<void, Error> sent;
    // The first writes may still succeed, because the system accepts the bytes before it learns
    // that the other end is closed. The loop therefore goes on until one fails. A SIGPIPE left
    // unhandled would end the whole test program here.
    for (int i = 0; i < 100 && sent; ++i) sent = send_message(session, chunk);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, ErrorKind::Transport);
    EXPECT_EQ(sent.error().context, "write");
    // Which of the two codes appears depends on whether the reset has been noticed before the
    // write or is reported by it.
    EXPECT_TRUE(sent.error().os_error == EPIPE || sent.error().os_error == ECONNRESET)
        << ::testing::PrintToString(sent.error());
}

TEST(Send, APeerThatTakesNoBytesTimesOutAndEndsTheSession) {
    // A listener that never accepts: the system completes the connection but
    // nobody reads, so the buffers fill and stay full.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    LoopbackAddress address = loopback_address(AF_INET);
    auto* where = reinterpret_cast<sockaddr*>(&address.storage);
    ASSERT_EQ(bind(listener, where, address.length), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, where, &address.length), 0);
    auto session = connect("127.0.0.1", address.port(), QUICK);
    ASSERT_TRUE(session) << error_text(session.error());
    // The write time-out of QUICK is 2 s, separate from its read time-out of 300 ms, and the text
    // must name the one that ran out.
    const Error error = transport("timed out after 2 s", "write");
    const auto start = Clock::now();
    // 64 MiB is meant to be far more than the socket buffers on both sides hold, so the call gets
    // stuck part of the way through the message.
    EXPECT_EQ(send_message(*session, std::string(64 << 20, 's')), std::unexpected(error));
    EXPECT_LT(Clock::now() - start, 4s);
    // Part of the large message is already on its way, so another message would be read as its
    // continuation. The session has to refuse it, however small it is.
    EXPECT_EQ(send_message(*session, "<small/>"), std::unexpected(error));
    close(listener);
}

TEST(Connect, RefusedConnectionNamesTheAddress) {
    const std::uint16_t port = unused_port(AF_INET);
    const auto session = connect("127.0.0.1", port, QUICK);
    ASSERT_FALSE(session);
    // The error keeps the system's code apart from the context, so callers can tell a refusal from
    // other failures without reading the text.
    EXPECT_EQ(session.error(),
              system_error(ErrorKind::Transport, ECONNREFUSED, "connect 127.0.0.1:" + std::to_string(port)));
    // The text users see: the address, then the system's reason.
    EXPECT_EQ(error_text(session.error()),
              "connect 127.0.0.1:" + std::to_string(port) + ": " + os_error_text(ECONNREFUSED));
}

TEST(Connect, UnansweredConnectionTimesOut) {
    // A listener that never accepts: once its queue is full, the system
    // drops further connection attempts unanswered.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::uint16_t port = ntohs(address.sin_port);

    const Timeouts short_wait{200ms, 200ms, 200ms};
    // Holding the sessions keeps their places in the listener's queue taken. If each were closed
    // after its attempt, the queue might not fill up.
    std::vector<Session> queued;
    std::optional<Error> error;
    // How many connections the system accepts for a backlog of 0 is its own affair, so the loop
    // tries up to eight times and stops at the first failure. Short time-outs keep that failing
    // attempt to about 200 ms.
    for (int attempt = 0; attempt < 8 && !error; ++attempt) {
        auto session = connect("127.0.0.1", port, short_wait);
        if (session) queued.push_back(std::move(*session));
        else error = session.error();
    }
    close(listener);
    // If no attempt failed, error is still empty and this comparison fails too, so the loop cannot
    // pass unnoticed.
    EXPECT_EQ(error, transport("connection timed out", "connect 127.0.0.1:" + std::to_string(port)));
}

TEST(Connect, Ipv6AddressTextShowsANonZeroScope) {
    if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback";
    const std::uint16_t port = unused_port(AF_INET6);
    const std::string suffix = "]:" + std::to_string(port);
    // The address is shown in its short form: 0:0::1 becomes ::1, and a scope of 0 means none and
    // is left out.
    const auto plain = connect("[0:0::1%0]", port, QUICK);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), system_error(ErrorKind::Transport, ECONNREFUSED, "connect [::1" + suffix));
    const auto scoped = connect("[::1%1]", port, QUICK);
    ASSERT_FALSE(scoped);
    // Which system error a scope of 1 leads to differs between machines, so just the kind and the
    // address text are compared.
    EXPECT_EQ(scoped.error().kind, ErrorKind::Transport);
    EXPECT_EQ(scoped.error().context, "connect [::1%1" + suffix);

    ScriptedPeer peer(ScriptedPeer::accept_all(), {}, AF_INET6);
    auto session = connect("[::1]", peer.port(), QUICK);
    EXPECT_TRUE(session) << error_text(session.error());
}

TEST(Connect, BadAddressesOpenNoSocket) {
    // A listening peer: any address that got as far as a socket would reach it.
    ScriptedPeer peer(ScriptedPeer::accept_all());
    // An IPv6 address needs its brackets and an IPv4 address must not have them. The four decimal
    // parts allow no leading zero, so 0127.0.0.1 cannot be read as octal. A scope is a plain
    // decimal number that fits 32 bits, and 4294967296 is the first that does not.
    const std::string bad[] = {
        "::1",
        "::ffff:127.0.0.1",
        "[::1",
        "::1]",
        "0127.0.0.1",
        "127.0.0.01",
        "127.000.0.1",
        "127.1",
        "127.0.0.1.",
        "127.0.0.1.0",
        "127.0.0.256",
        " 127.0.0.1",
        "127.0.0.1 ",
        "127.0.0.1:80",
        "",
        "[127.0.0.1]",
        "[::1%eth0]",
        "[::1%]",
        "[::1%-1]",
        "[::1%+1]",
        "[::1%4294967296]",
        "[::1]:1",
        "[]",
        "0x7f.0.0.1",
        "[:::1]",
        // Neither an address nor a host name: never looked up.
        "local_host",
        "-localhost",
        "localhost..",
        "127.0.0.256.",
    };
    for (const auto& host : bad) {
        const auto session = connect(host, peer.port(), QUICK);
        ASSERT_FALSE(session) << host;
        EXPECT_EQ(session.error(), make_error(ErrorKind::Input, "invalid socket address syntax", "bad address"))
            << host;
    }
    // The addresses were turned down before any connection was made; the good one below then shows
    // that the peer could have been reached all along.
    EXPECT_EQ(peer.connections(), 0u);
    auto good = connect("127.0.0.1", peer.port(), QUICK);
    EXPECT_TRUE(good) << error_text(good.error());
}

TEST(Exchange, TakesOnlyTheFinalResponseWithItsMarker) {
    // id="12" does not answer request 1; a marked result message is no response.
    ScriptedPeer peer(ScriptedPeer::in_order({messages({response("12"), "<cliResult id=\"1\">x</cliResult>",
                                                        "<note id=\"1\"/>", "<response id=\"1\" state=\"done\"/>"})}));
    Session session = connect_to(peer);
    EXPECT_EQ(exchange(session, "<ask/>", "1"), "<response id=\"1\" state=\"done\"/>");
    EXPECT_EQ(peer.requests(), std::vector<std::string>{"<ask/>"});
}

TEST(Exchange, ErrorTextIsTakenAsItStands) {
    // The entities in the error text are not decoded here. An empty errorText is still an error,
    // since its presence decides and not its length.
    const std::pair<std::string, Error> cases[] = {
        {response("1", "bad &quot;x&quot;", true), server_error("bad &quot;x&quot;")},
        {response("1", "", true), server_error("")},
    };
    for (const auto& [reply, error] : cases) {
        ScriptedPeer peer(ScriptedPeer::in_order({messages({reply})}));
        Session session = connect_to(peer);
        EXPECT_EQ(exchange(session, "<ask/>", "1"), std::unexpected(error));
    }
    // errorText without a closing quote, or not followed by a quote, is no error.
    for (const std::string reply : {"<response id=\"1\" errorText=\"open", "<response id=\"1\" errorText=x/>"}) {
        ScriptedPeer peer(ScriptedPeer::in_order({messages({reply})}));
        Session session = connect_to(peer);
        EXPECT_EQ(exchange(session, "<ask/>", "1"), reply);
    }
}

TEST(Exchange, GivesUpAfterTwoHundredMessages) {
    // The limit counts messages read, the wanted one included: after 199 others the response is
    // the 200th and is found, after 200 others it would be the 201st and is not reached.
    for (const int others : {199, 200}) {
        std::string piece;
        // The ids start at 2, so no event can be mistaken for the answer to request 1.
        for (int i = 0; i < others; ++i) piece += msg("<event id=\"" + std::to_string(i + 2) + "\"/>");
        piece += msg(response("1"));
        ScriptedPeer peer(ScriptedPeer::in_order({PeerAnswer{{piece}}}));
        Session session = connect_to(peer);
        const auto reply = exchange(session, "<ask/>", "1");
        if (others == 199) EXPECT_EQ(reply, response("1"));
        else
            EXPECT_EQ(reply,
                      std::unexpected(make_error(ErrorKind::BadReply, "no matching response after 200 messages")));
    }
}

TEST(Login, SendsOpeningAndEscapedLoginWithIdsOneAndTwo) {
    // The opening request's error does not stop the login.
    ScriptedPeer peer(ScriptedPeer::in_order({messages({response("1", "unknown", true)}), messages({response("2")})}));
    Session session = connect_to(peer);
    // Both strings contain characters that are special in XML, and the braces in the second must
    // pass through the filling of the request format as plain text.
    const std::string user = "admin&<co>";
    const std::string password = "p\"w'{}";
    ASSERT_TRUE(login(session, user, password));
    // The expected requests are built with the same format and escape helpers as the real ones, so
    // this checks the ids, the order and which values are escaped, not the escaping itself.
    EXPECT_EQ(peer.requests(),
              (std::vector<std::string>{reveal_format(REQ_OPENING, {"1"}),
                                        reveal_format(REQ_LOGIN, {"2", xml_escape(user), xml_escape(password)})}));
    EXPECT_EQ(session.next_id, 3u);
}

TEST(Login, AnAnswerToTheLoginIsARefusalOfTheLogin) {
    ScriptedPeer peer(
        ScriptedPeer::in_order({messages({response("1")}), messages({response("2", "wrong password", true)})}));
    Session session = connect_to(peer);
    // A refused login has an error of its own, so callers can tell wrong credentials from other
    // errors the server reports.
    EXPECT_EQ(login(session, "u", "p"), std::unexpected(login_refused("wrong password")));
}

TEST(Login, AConnectionRefusedByTheServerShowsItsReason) {
    const std::string busy = "too many connections";
    struct Case {
        PeerAnswer greeting;
        std::vector<PeerAnswer> answers;
        Error error;
    };
    // The reason from an early refusal is kept and reported only when the connection then closes.
    // If the login gets its own answer, or none before the time-out, that outcome is the error, as
    // the third and fourth cases show.
    const Case cases[] = {
        // Refused before any request, in a message for no request, then closed.
        {messages({"<response errorText=\"" + busy + "\"/>"}, true), {}, server_error(busy)},
        // The opening answered with the refusal, then closed.
        {{}, {messages({response("1", busy, true)}, true)}, server_error(busy)},
        // The opening's error is no reason when the login fails otherwise.
        {{},
         {messages({response("1", busy, true)}), messages({response("2", "wrong password", true)})},
         login_refused("wrong password")},
        {{}, {messages({response("1", busy, true)})}, READ_TIMED_OUT},
        // A close without a reason stays a close.
        {{}, {PeerAnswer{{}, true}}, CLOSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(error_text(c.error));
        // The greeting goes out as soon as the connection stands, before the peer has read a
        // request.
        ScriptedPeer peer(ScriptedPeer::in_order(c.answers), c.greeting);
        Session session = connect_to(peer);
        EXPECT_EQ(login(session, "u", "p"), std::unexpected(c.error));
    }
}

TEST(Login, ASilentPeerCostsOneTimeOutAndGetsNoPassword) {
    ScriptedPeer peer(ScriptedPeer::in_order({}));
    {
        Session session = connect_to(peer);
        EXPECT_EQ(login(session, "u", "secret"), std::unexpected(READ_TIMED_OUT));
        // The next id is still 2 because the opening took 1 and the login was not started.
        EXPECT_EQ(session.next_id, 2u) << "no id was taken for a login";
    }
    ASSERT_TRUE(peer.wait_closed(1));
    // The opening's time-out ended the attempt: the peer got nothing after it.
    EXPECT_EQ(peer.requests(), std::vector<std::string>{reveal_format(REQ_OPENING, {"1"})});
}

// Until the login is answered a message may hold 16 KiB: a peer that
// answers the opening with an endless (or merely big) message gets an error
// and never the password, and the receive buffer stays within the limit.
TEST(Login, BeforeTheLoginOnlySmallMessagesAreTaken) {
    const Error too_large = transport("reply larger than 16384 bytes", "read");
    const std::string opening = reveal_format(REQ_OPENING, {"1"});
    const std::string login_request = reveal_format(REQ_LOGIN, {"2", "u", "secret"});
    // 64 MiB without a single zero byte: the message does not end, so only the size limit can stop
    // the reading early.
    PeerAnswer endless{{}, false, 1ms};
    for (int i = 0; i < 64; ++i) endless.pieces.push_back(std::string(1 << 20, 'e'));
    // Just above the limit of 16384 bytes and otherwise well formed, so it fails for its size
    // alone.
    const std::string big(20'000, 'b');
    struct Case {
        const char* what;
        PeerAnswer greeting;
        std::vector<PeerAnswer> answers;
        std::vector<std::string> requests;  // as the peer read them
        std::uint32_t next_id;              // 2: no id was taken for a login
    };
    const Case cases[] = {
        // The peer, stuck writing, never reads the opening.
        {"an endless message before any request", endless, {}, {}, 2},
        {"an endless answer to the opening", {}, {endless}, {opening}, 2},
        {"a big answer to the opening", {}, {messages({"<note>" + big + "</note>", response("1")})}, {opening}, 2},
        {"a big answer to the login",
         {},
         {messages({response("1")}), messages({"<note>" + big + "</note>", response("2")})},
         {opening, login_request},
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedPeer peer(ScriptedPeer::in_order(c.answers), c.greeting);
        {
            // The longer read time-out leaves the size limit room to act first; the error must be
            // the one about size.
            Session session = connect_to(peer, Timeouts{2000ms, 2000ms, 2000ms});
            EXPECT_EQ(login(session, "u", "secret"), std::unexpected(too_large));
            EXPECT_EQ(session.next_id, c.next_id);
            // The buffer may hold one byte more than the largest message allowed. Checking the
            // capacity and not the size shows that no larger block was set aside either.
            EXPECT_LE(session.framer().capacity(), DEFAULT_MAX_LOGIN_REPLY + 1);
        }
        ASSERT_TRUE(peer.wait_closed(1));
        // In the last case the login had already been sent when the big answer came, so the peer
        // has both requests and the next id is 3.
        EXPECT_EQ(peer.requests(), c.requests);
    }
}

TEST(Login, AfterTheLoginTheSessionsOwnLimitIsInForce) {
    // 3 MiB is far beyond the 16384 bytes allowed during the login, so this result gets through
    // only if that limit is lifted once the login has succeeded.
    const std::string large(3 << 20, 'r');
    ScriptedPeer peer(ScriptedPeer::in_order({messages({response("1")}), messages({response("2")}),
                                              messages({cli_result_message("3", large), response("3")})}));
    Session session = connect_to(peer);
    ASSERT_TRUE(login(session, "u", "p"));
    EXPECT_EQ(run_cli(session, "X"), cli_result_message("3", large));
}

TEST(SessionLifetime, EveryNewSessionStartsAtIdOneAndClosesItsSocket) {
    ScriptedPeer peer(ScriptedPeer::accept_all());
    // The command has id 3 in both rounds, because each session counts afresh and the login uses
    // up 1 and 2.
    const std::string command_request = reveal_format(REQ_CLI, {"3", "X"});
    for (std::size_t round = 1; round <= 2; ++round) {
        {
            Session session = connect_to(peer);
            ASSERT_TRUE(login(session, "u", "p"));
            // The move must take the id counter along with the socket: the command after it has to
            // go out with id 3.
            Session moved = std::move(session);
            // Without a descriptor of its own, the emptied session has nothing to close. Otherwise
            // two destructors would close the same number, which might by then belong to another
            // socket.
            EXPECT_EQ(session.fd(), -1);  // NOLINT(bugprone-use-after-move): the state a move leaves
            ASSERT_TRUE(run_cli(moved, "X"));
        }
        // The peer counts the closed connections, so round n waits for the nth close before the
        // next session starts. That keeps the requests of the two sessions from mixing.
        EXPECT_TRUE(peer.wait_closed(round));
    }
    const std::vector<std::string> one_session = {reveal_format(REQ_OPENING, {"1"}),
                                                  reveal_format(REQ_LOGIN, {"2", "u", "p"}), command_request};
    std::vector<std::string> expected = one_session;
    expected.insert(expected.end(), one_session.begin(), one_session.end());
    EXPECT_EQ(peer.requests(), expected);
    EXPECT_EQ(peer.connections(), 2u);
}

TEST(SessionLifetime, MoveAssignmentClosesTheOverwrittenSocket) {
    ScriptedPeer first(ScriptedPeer::accept_all());
    ScriptedPeer second(ScriptedPeer::accept_all());
    Session target = connect_to(first);
    // The session on the right is temporary. The assignment has to close the old socket of target
    // before taking over the new one, or the first connection would stay open with no owner.
    target = connect_to(second);
    EXPECT_TRUE(first.wait_closed(1));
    // The taken-over socket must survive the end of the temporary, so target holds a valid
    // descriptor.
    EXPECT_GE(target.fd(), 0);
}

}  // namespace
}  // namespace pelter
