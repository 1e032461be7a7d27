/*
 * Checks which request run_cli sends and which of the peer's messages it gives back, or which
 * error. Each test scripts a peer's answers, connects a session to it and compares the whole reply
 * or error. The scripted replies name request ids, so they fit only a new session, whose first
 * command has id 1.
 */
#include "pelter/command.hpp"

#include "obfuscate.hpp"
#include "peer_session.hpp"
#include "pelter/text.hpp"
#include "support/scripted_peer.hpp"
#include "stored_words.hpp"

#include "support/error_values.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelter {
namespace {

using test::cli_result_message;
using test::connect_to;
using test::messages;
using test::msg;
using test::PeerAnswer;
using test::response;
using test::ScriptedPeer;

// `count` messages that belong to other requests or to none.
std::string others(int count) {
    std::string piece;
    // Even positions give responses with ids from 100 up and odd ones give events: a count of 3
    // makes id 100, an event, id 102. None can match the ids 1 and 2 used by the commands here.
    for (int i = 0; i < count; ++i)
        piece += msg(i % 2 ? "<event/>" : "<response id=\"" + std::to_string(100 + i) + "\"/>");
    return piece;
}

TEST(RunCli, SendsTheEscapedCommandWithTheNextId) {
    ScriptedPeer peer(
        ScriptedPeer::in_order({messages({cli_result_message("1", "r1"), response("1")}),
                                messages({"<response id=\"2\" errorText=\"no &quot;such&quot; skin\"/>"})}));
    Session session = connect_to(peer);
    const std::string command = "SAY \"<a & b>\" 'q'";
    EXPECT_EQ(run_cli(session, command), cli_result_message("1", "r1"));
    // The server's error text is passed on as it was sent, with its entities still escaped.
    EXPECT_EQ(run_cli(session, "x"), std::unexpected(server_error("no &quot;such&quot; skin")));
    EXPECT_EQ(peer.requests(), (std::vector<std::string>{reveal_format(REQ_CLI, {"1", xml_escape(command)}),
                                                         reveal_format(REQ_CLI, {"2", "x"})}));
}

TEST(RunCli, OutcomesByScript) {
    struct Case {
        const char* what;
        PeerAnswer answer;
        std::expected<std::string, Error> expected;
    };
    const std::string result = cli_result_message("1", "(a,b)");
    const std::string later = cli_result_message("1", "(c)");
    // The counted cases pin a limit of 1000 messages for one reply. After 999 others the response
    // is message 1000 and is accepted; after 1000 others it comes too late. A held result with 999
    // others has used up the limit, so the result is returned with the final response unread; with
    // 998 others the error is message 1000 and still wins. Id "12" must not pass for "1".
    const Case cases[] = {
        {"result then final response", messages({result, "<other/>", response("1")}), result},
        {"later result replaces earlier", messages({result, later, response("1")}), later},
        {"final response alone", messages({response("1")}), response("1")},
        {"error even with a result held", messages({result, response("1", "bad", true)}),
         std::unexpected(server_error("bad"))},
        {"close after the result", messages({result}, true), result},
        {"close before any result", messages({"<event/>"}, true), std::unexpected(transport("connection closed"))},
        {"other requests skipped", PeerAnswer{{others(10), msg(result), msg(response("12")), msg(response("1"))}},
         result},
        {"marked message of no known kind skipped", messages({"<status id=\"1\"/>", response("1")}), response("1")},
        {"999 others then the response", PeerAnswer{{others(999) + msg(response("1"))}}, response("1")},
        {"1000 others", PeerAnswer{{others(1000) + msg(response("1"))}}, std::unexpected(bad_reply("no cli response"))},
        {"result plus 999 others", PeerAnswer{{msg(result) + others(999) + msg(response("1"))}}, result},
        {"result plus 998 others then an error",
         PeerAnswer{{msg(result) + others(998) + msg(response("1", "late", true))}},
         std::unexpected(server_error("late"))},
        {"invalid utf-8 before the result", PeerAnswer{{msg("\xFF"), msg(result)}},
         std::unexpected(bad_reply("invalid utf-8 sequence of 1 bytes from index 0", "utf8"))},
    };
    for (const auto& c : cases) {
        // A new peer and session for each case start the ids at 1 again and leave no unread
        // messages from the case before.
        ScriptedPeer peer(ScriptedPeer::in_order({c.answer}));
        Session session = connect_to(peer);
        EXPECT_EQ(run_cli(session, "CMD"), c.expected) << c.what;
    }
}

TEST(RunCli, FinalResponseWithoutResultHasNoCliResult) {
    ScriptedPeer peer(ScriptedPeer::in_order({messages({response("1")})}));
    Session session = connect_to(peer);
    const auto reply = run_cli(session, "CMD");
    ASSERT_TRUE(reply) << error_text(reply.error());
    // A final response alone is a successful reply for run_cli; the absence of a result shows only
    // when cli_result looks for it.
    EXPECT_EQ(cli_result(*reply), std::unexpected(bad_reply("no cliResult in response")));
}

}  // namespace
}  // namespace pelter
