/*
 * These tests pin how one server message is read into kind, id, error text and body, and then
 * check that the callers built on that reading rely on it. The first table drives
 * read_server_message alone, through small helpers that make a reading comparable and printable.
 * The later tests send misleading messages to cli_result, run_cli, exchange and the dispatcher,
 * over a scripted peer or a memory stream. Their common rule is that a message belongs to a
 * request only through the id attribute of its first element, not through text that merely looks
 * like it.
 */
#include "server_message.hpp"

#include "pelter/command.hpp"
#include "pelter/dispatcher.hpp"
#include "pelter/memory_stream.hpp"
#include "pelter/session.hpp"
#include "peer_session.hpp"
#include "support/error_values.hpp"
#include "support/scripted_peer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace pelter {
namespace {

using test::cli_result_message;
using test::connect_to;
using test::messages;
using test::msg;
using test::response;
using test::ScriptedPeer;

// Short names keep each row of the large table readable. The constant Response is the kind; the
// lower-case response used further down is the helper that builds a message.
constexpr auto Other = MessageKind::Other;
constexpr auto Response = MessageKind::Response;
constexpr auto CliResult = MessageKind::CliResult;
constexpr std::nullopt_t none = std::nullopt;

// A reading, as owned strings, so that a table can state it.
struct Reading {
    MessageKind kind;
    std::optional<std::string> id;
    std::optional<std::string> error_text;
    // False when the start tag is cut short or breaks the expected form. Parts read before the
    // fault can still be present: <response id="1" errorText=x/> keeps the id 1.
    bool whole_start_tag;
    // None and empty differ: <cliResult id="3"></cliResult> has an empty body, while a message
    // that lacks the matching closing tag has none.
    std::optional<std::string> body;
    // Comparing member by member lets one EXPECT_EQ check a whole row, including the parts that
    // must be absent.
    bool operator==(const Reading&) const = default;
};

std::optional<std::string> owned(std::optional<std::string_view> part) {
    // An absent part must stay absent. Turned into an empty string, it would look like
    // errorText="", which is a real error text.
    if (!part) return std::nullopt;
    return std::string(*part);
}

Reading reading_of(std::string_view message) {
    const ServerMessage read = read_server_message(message);
    // The parts are copied here, so the reading does not depend on how long the message lives.
    return {read.kind, owned(read.id), owned(read.error_text), read.whole_start_tag, owned(read.body)};
}

// The quotes tell an empty string from none in a failure text. This overload has to stand before
// the one for Reading: its argument is a standard type, so lookup by argument would not search
// this namespace.
std::ostream& operator<<(std::ostream& out, const std::optional<std::string>& part) {
    return part ? out << '"' << *part << '"' : out << "none";
}

// Lets the test library print a mismatch in words instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Reading& r) {
    return out << "kind " << static_cast<int>(r.kind) << ", id " << r.id << ", errorText " << r.error_text
               << (r.whole_start_tag ? ", whole tag" : ", broken tag") << ", body " << r.body;
}

TEST(ServerMessage, ReadsKindIdErrorTextAndBodyFromTheFirstElement) {
    struct Case {
        const char* what;
        std::string message;
        Reading expected;
    };
    // Faults differ in what they cost. Two ids leave no id at all, even when they are equal, since
    // the message could then be matched to a request by chance; of two error texts the first is
    // kept. Nothing after a fault is read, so <response x=y id="3"/> has no id. A declaration
    // needs a ?> and a comment a --> that do not share characters with their opening, so <?> and
    // <!--> close nothing and the element behind them is not reached.
    const Case cases[] = {
        // As servers write them.
        {"final response", "<response id=\"3\"/>", {Response, "3", none, true, none}},
        {"error response",
         "<response id=\"3\" errorText=\"no &quot;x&quot;\"/>",
         {Response, "3", "no &quot;x&quot;", true, none}},
        {"attributes in the other order", "<response errorText=\"bad\" id=\"3\"/>", {Response, "3", "bad", true, none}},
        {"result", "<cliResult id=\"3\">(a,b)</cliResult>", {CliResult, "3", none, true, "(a,b)"}},
        {"empty result", "<cliResult id=\"3\"></cliResult>", {CliResult, "3", none, true, ""}},
        {"refusal without an id",
         "<response errorText=\"too many connections\"/>",
         {Response, none, "too many connections", true, none}},
        {"other element", "<note id=\"3\"/>", {Other, "3", none, true, none}},
        {"white space in the tag", "<response\n\tid=\"3\"\r\n/>", {Response, "3", none, true, none}},
        {"declaration and comment first",
         "<?xml version=\"1.0\"?><!-- id=\"9\" --> <response id=\"3\"/>",
         {Response, "3", none, true, none}},
        {"text before the element", "x<cliResult id=\"3\">y</cliResult>", {CliResult, "3", none, true, "y"}},
        {"empty error text", "<response id=\"3\" errorText=\"\"/>", {Response, "3", "", true, none}},
        // A part's name inside a value, the body or another name is not that part.
        {"attribute ending in id", "<response id=\"7\" requestid=\"3\"/>", {Response, "7", none, true, none}},
        {"only an attribute ending in id", "<response skinid=\"3\"/>", {Response, none, none, true, none}},
        {"id inside a value",
         "<response id=\"7\" errorText=\"no id=&quot;3&quot;\"/>",
         {Response, "7", "no id=&quot;3&quot;", true, none}},
        {"id and tag inside the body",
         "<cliResult id=\"7\">a id=\"3\" <response id=\"3\"/></cliResult>",
         {CliResult, "7", none, true, "a id=\"3\" <response id=\"3\"/>"}},
        {"errorText ending another name", "<response id=\"3\" noerrorText=\"x\"/>", {Response, "3", none, true, none}},
        {"errorText in the body",
         "<response id=\"3\">errorText=\"x\"</response>",
         {Response, "3", none, true, "errorText=\"x\""}},
        {"> inside a value", "<cliResult id=\"3\" note=\"a>b\">(x)</cliResult>", {CliResult, "3", none, true, "(x)"}},
        {"longer element name", "<cliResultSet id=\"3\">x</cliResultSet>", {Other, "3", none, true, "x"}},
        {"response as a prefix", "<responses id=\"3\"/>", {Other, "3", none, true, none}},
        {"closing tag of another element", "<cliResult id=\"3\">x</cliResultSet>", {CliResult, "3", none, true, none}},
        {"nested in another element",
         "<envelope><response id=\"3\"/></envelope>",
         {Other, none, none, true, "<response id=\"3\"/>"}},
        {"first of two elements", "<note/><response id=\"3\"/>", {Other, none, none, true, none}},
        // Missing, repeated and broken parts.
        {"no id", "<response/>", {Response, none, none, true, none}},
        {"two ids", "<response id=\"3\" id=\"4\"/>", {Response, none, none, false, none}},
        {"the same id twice", "<response id=\"3\" id=\"3\"/>", {Response, none, none, false, none}},
        {"two error texts", "<response id=\"3\" errorText=\"a\" errorText=\"b\"/>", {Response, "3", "a", false, none}},
        {"single quotes", "<response id='3'/>", {Response, none, none, false, none}},
        {"blanks around =", "<response id = \"3\"/>", {Response, none, none, false, none}},
        {"unquoted value", "<response id=\"1\" errorText=x/>", {Response, "1", none, false, none}},
        {"no blank between attributes", "<response id=\"1\"errorText=\"x\"/>", {Response, "1", none, false, none}},
        {"fault before the id", "<response x=y id=\"3\"/>", {Response, none, none, false, none}},
        {"no closing tag", "<cliResult id=\"3\">(a)", {CliResult, "3", none, true, none}},
        {"closed by />", "<cliResult id=\"3\"/>", {CliResult, "3", none, true, none}},
        {"no attribute name", "<response =\"3\"/>", {Response, none, none, false, none}},
        {"name ends in a quote", "<response\"3\"/>", {Other, none, none, false, none}},
        {"closing tag first", "</response id=\"3\">", {Other, none, none, false, none}},
        {"not XML", "id=\"3\" response", {Other, none, none, false, none}},
        {"empty", "", {Other, none, none, false, none}},
        // Cut short.
        {"cut in the name", "<respo", {Other, none, none, false, none}},
        {"cut after the name", "<response", {Response, none, none, false, none}},
        {"cut in the id", "<response id=\"3", {Response, none, none, false, none}},
        {"cut after the id", "<response id=\"3\"", {Response, "3", none, false, none}},
        {"cut in the error text", "<response id=\"1\" errorText=\"open", {Response, "1", none, false, none}},
        {"cut in />", "<response id=\"3\"/", {Response, "3", none, false, none}},
        {"cut in a declaration", "<?xml <response id=\"3\"/>", {Other, none, none, false, none}},
        {"cut in a comment", "<!-- <response id=\"3\"/>", {Other, none, none, false, none}},
        {"declaration that closes nothing", "<?><response id=\"3\"/>", {Other, none, none, false, none}},
        {"comment that closes nothing", "<!--><response id=\"3\"/>", {Other, none, none, false, none}},
    };
    // A row's description comes first in the failure text because many of the messages look alike.
    for (const auto& c : cases) EXPECT_EQ(reading_of(c.message), c.expected) << c.what << ": " << c.message;
}

// Where a marker stands inside a value, the body or a longer name, the
// message is not taken for what it only mentions.
TEST(ServerMessage, CliResultTakesTheBodyAfterTheWholeStartTag) {
    const std::string message = "<cliResult id=\"3\" note=\"a>b\">(x)</cliResult>";
    // The > inside note="a>b" must not end the start tag, or the result would begin with b">.
    EXPECT_EQ(cli_result(message), "(x)");
    EXPECT_EQ(cli_result("<cliResultSet id=\"3\">(x)</cliResultSet>"),
              std::unexpected(bad_reply("no cliResult in response")));
    // The closing tag is there, but the unquoted x=y breaks the start tag, so the body is not
    // handed out.
    EXPECT_EQ(cli_result("<cliResult id=\"3\" x=y>(x)</cliResult>"), std::unexpected(bad_reply("malformed cliResult")));
}

// Messages that mention request 1 without being its own, each followed by
// its own result and response.
struct Mention {
    const char* what;
    std::string message;
};
// The tests below use 1 as the id of their own request. Each message here carries that 1 in a
// wrong place: in another attribute, in the body, under a longer element name or as a second id.
// Taking it would give a wrong result or a false error.
const Mention MENTIONS[] = {
    {"result of another request naming it in an attribute", "<cliResult id=\"7\" skinid=\"1\">(wrong)</cliResult>"},
    {"response of another request naming it in an attribute", "<response id=\"7\" requestid=\"1\"/>"},
    {"error of another request naming it in an attribute",
     "<response id=\"7\" requestid=\"1\" errorText=\"not yours\"/>"},
    {"result whose body names it", "<cliResult id=\"7\">(a id=\"1\" b)</cliResult>"},
    {"result with a longer element name", "<cliResultSet id=\"1\">(wrong)</cliResultSet>"},
    {"response with a longer element name", "<responses id=\"1\" errorText=\"not a response\"/>"},
    {"response with two ids", "<response id=\"7\" id=\"1\" errorText=\"whose?\"/>"},
};

TEST(ServerMessage, RunCliTakesOnlyMessagesThatCarryItsId) {
    const std::string own = cli_result_message("1", "(right)");
    for (const auto& mention : MENTIONS) {
        // The peer sends the misleading message, the real result and the final response in one
        // answer, so run_cli must pass over the first and still return the second.
        ScriptedPeer peer(ScriptedPeer::in_order({messages({mention.message, own, response("1")})}));
        Session session = connect_to(peer);
        EXPECT_EQ(run_cli(session, "x"), own) << mention.what;
    }
}

TEST(ServerMessage, ExchangeTakesOnlyTheResponseThatCarriesItsId) {
    for (const auto& mention : MENTIONS) {
        ScriptedPeer peer(ScriptedPeer::in_order({messages({mention.message, response("1")})}));
        Session session = connect_to(peer);
        // Several of the mentions carry an errorText, so accepting one would show here as an error
        // and not just as a wrong reply.
        EXPECT_EQ(exchange(session, "<ask/>", "1"), response("1")) << mention.what;
    }
}

TEST(ServerMessage, DispatcherFilesEachMessageWithTheIdItCarries) {
    // Tickets 1 and 2 in flight; 2's result names 1 in another attribute.
    const std::string two = "<cliResult id=\"2\" ownerid=\"1\">(two)</cliResult>";
    const std::string one = cli_result_message("1", "(one)");
    // The stream holds the answers to both requests from the start, with those for ticket 2 first,
    // which is the reverse of the order in which the tickets are collected.
    auto owned_stream = std::make_unique<MemoryStream>(
        std::vector<std::string>{msg(two) + msg(response("2")) + msg(one) + msg(response("1"))});
    Session session(std::move(owned_stream));
    Dispatcher dispatcher(session);
    std::vector<Ticket> tickets;
    // A new session gives out the ids 1 and 2 in this order, which is what ties tickets[0] to the
    // result one and tickets[1] to two.
    for (int i = 0; i < 2; ++i) {
        const std::string id = session.take_id();
        auto ticket = dispatcher.send("<request id=\"" + id + "\"/>", id);
        ASSERT_TRUE(ticket);
        tickets.push_back(*ticket);
    }
    // To answer this, the dispatcher has to read past the messages for ticket 2 and keep them. If
    // it filed them by ownerid="1", this call would return (two).
    EXPECT_EQ(dispatcher.collect(tickets[0]), one);
    EXPECT_EQ(dispatcher.collect(tickets[1]), two);
}

TEST(ServerMessage, AnErrorTextNeedsItsOwnAttribute) {
    // errorText ending another name, or in the body, is no error.
    for (const std::string reply :
         {"<response id=\"1\" noerrorText=\"x\"/>", "<response id=\"1\">errorText=\"x\"</response>"}) {
        ScriptedPeer peer(ScriptedPeer::in_order({messages({reply})}));
        Session session = connect_to(peer);
        // The reply comes back unchanged and as a success, which shows that the text errorText=
        // alone does not make an error.
        EXPECT_EQ(exchange(session, "<ask/>", "1"), reply);
    }
}

}  // namespace
}  // namespace pelter
