/*
 * Checks the skin commands and the load_defaults run from both ends: what the caller gets back,
 * and the exact request texts a scripted peer received. A test lists the peer's answers in
 * advance, makes the library calls, then compares results and recorded requests. Request ids count
 * up from 1 on each connection, so the id in a scripted answer has to match the position of the
 * request it answers. The SkinOperations tests start on a session whose first command has id 1,
 * while load_defaults spends ids 1 and 2 on opening and login. Expected requests are built from
 * the stored formats, so the tests pin quoting, escaping and order rather than the wording of the
 * commands.
 */
#include "pelter/skins.hpp"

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
using test::PeerAnswer;
using test::QUICK;
using test::response;
using test::ScriptedPeer;

using Texts = std::vector<std::string>;

// The command request the library must send for `command` with `id`.
std::string cli_request(int id, const std::string& command) {
    // XML escaping covers the finished command, so names must already have gone through cli_quote
    // when the command was formatted. Swapping the two layers would give a different text for
    // names with quotes.
    return reveal_format(REQ_CLI, {std::to_string(id), xml_escape(command)});
}

// A successful answer with output is two messages under one id: the result, then the closing
// response. The result goes in as XML text, which is why callers write &quot; for a quote.
PeerAnswer result_reply(int id, std::string_view result) {
    const std::string n = std::to_string(id);
    return messages({cli_result_message(n, result), response(n)});
}

// Only the closing response, with no cliResult. That is enough for commands that change something,
// but list_skin_files reports it as a bad reply.
PeerAnswer ok_reply(int id) { return messages({response(std::to_string(id))}); }

// The last argument marks the response as a failure; the library hands the text back inside
// server_error.
PeerAnswer error_reply(int id, std::string_view text) { return messages({response(std::to_string(id), text, true)}); }

// Names that hold a double quote, a backslash and a placeholder.
const std::string SKIN = "Dark \"Red\" {}";
// After C++ unescaping the value is css\{}\main".css.
const std::string FILE_NAME = "css\\{}\\main\".css";

// Four comma-separated places give three names: the empty one between the two commas is dropped,
// and the space before the quoted name is skipped. A refusal comes back as an error, not as an
// empty list.
TEST(SkinOperations, ListSkinsUnescapesAndParses) {
    ScriptedPeer peer(
        ScriptedPeer::in_order({result_reply(1, "(Blue, &quot;Dark Red&quot;,,green)"), error_reply(2, "denied")}));
    Session session = connect_to(peer);
    EXPECT_EQ(list_skins(session), (Texts{"Blue", "Dark Red", "green"}));
    EXPECT_EQ(list_skins(session), std::unexpected(server_error("denied")));
    EXPECT_EQ(peer.requests(), (Texts{cli_request(1, reveal(CMD_LIST_SKINS)), cli_request(2, reveal(CMD_LIST_SKINS))}));
}

// The peer lists b.css before A.html, and the result comes back sorted. The entry sub=x has no
// {...} block with a size, so it is not taken for a file. Sizes arrive as #10 and are returned as
// the number 10.
TEST(SkinOperations, ListSkinFilesQuotesTheNameAndSorts) {
    ScriptedPeer peer(ScriptedPeer::in_order(
        {result_reply(1, "{&quot;b.css&quot;={STFileSize=#10;};A.html={STFileSize=#5;};sub=x;}"), ok_reply(2)}));
    Session session = connect_to(peer);
    EXPECT_EQ(list_skin_files(session, SKIN), (std::vector<SkinFile>{{"A.html", 5}, {"b.css", 10}}));
    EXPECT_EQ(list_skin_files(session, "x"), std::unexpected(bad_reply("no cliResult in response")));
    EXPECT_EQ(peer.requests()[0], cli_request(1, reveal_format(CMD_LIST_SKIN_FILES, {cli_quote(SKIN)})));
}

// Line breaks and spaces inside the brackets are skipped: QUJD gives ABC and ZGVm gives def. The
// offset in the decode error counts from the start of the data, so the star in QU*D is at 2. A
// result without brackets is a separate error from one with bad base64.
TEST(SkinOperations, ReadSkinFileDecodesTheDataBlock) {
    ScriptedPeer peer(ScriptedPeer::in_order(
        {result_reply(1, "[QUJD\n ZGVm]"), result_reply(2, "[QU*D]"), result_reply(3, "(none)")}));
    Session session = connect_to(peer);
    EXPECT_EQ(read_skin_file(session, SKIN, FILE_NAME), (Bytes{'A', 'B', 'C', 'd', 'e', 'f'}));
    EXPECT_EQ(read_skin_file(session, "s", "f"),
              std::unexpected(bad_reply("invalid character '*' at offset 2", "base64 decode")));
    EXPECT_EQ(read_skin_file(session, "s", "f"), std::unexpected(bad_reply("no data block in response")));
    // Both names escaped, each in its own place; the "{}" in the skin name
    // does not take the file name's place.
    EXPECT_EQ(peer.requests()[0],
              cli_request(1, reveal_format(CMD_READ_SKIN_FILE, {cli_quote(SKIN), cli_quote(FILE_NAME)})));
}

TEST(SkinOperations, StoreSkinFileSendsTheBase64Content) {
    ScriptedPeer peer(ScriptedPeer::in_order({ok_reply(1), ok_reply(2), error_reply(3, "full")}));
    Session session = connect_to(peer);
    // Bytes that would break XML, the command's quoting or plain text handling if sent raw; base64
    // turns these five into eight harmless characters.
    const Bytes content{'<', '&', 0x00, 0xFF, '"'};
    EXPECT_TRUE(store_skin_file(session, SKIN, FILE_NAME, content));
    EXPECT_TRUE(store_skin_file(session, "s", "empty.txt", {}));
    EXPECT_EQ(store_skin_file(session, "s", "f", content), std::unexpected(server_error("full")));
    const Texts requests = peer.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0], cli_request(1, reveal_format(CMD_STORE_SKIN_FILE, {cli_quote(SKIN), cli_quote(FILE_NAME),
                                                                              base64_encode(content)})));
    // Plain names go out without quotes, and an empty file is still stored, with nothing between
    // the data brackets.
    EXPECT_EQ(requests[1], cli_request(2, reveal_format(CMD_STORE_SKIN_FILE, {"s", "empty.txt", ""})));
}

TEST(SkinOperations, RemoveSkinFileQuotesTheNamesExactlyAsTheStoreDoes) {
    ScriptedPeer peer(ScriptedPeer::in_order({ok_reply(1), error_reply(2, "no such file")}));
    Session session = connect_to(peer);
    EXPECT_TRUE(remove_skin_file(session, SKIN, FILE_NAME));
    EXPECT_EQ(remove_skin_file(session, "s", "gone.css"), std::unexpected(server_error("no such file")));
    const Texts requests = peer.requests();
    // Stops the test here if a request is absent, since indexing past the end of the vector would
    // be undefined.
    ASSERT_EQ(requests.size(), 2u);
    // The store's text for the same names, with DELETE in place of the data.
    std::string store = reveal_format(CMD_STORE_SKIN_FILE, {cli_quote(SKIN), cli_quote(FILE_NAME), "QUJD"});
    // Everything from the data part to the end is replaced by DELETE. What stays in front is the
    // store's own naming of the file, so the comparison fails if remove ever quotes a name
    // differently from store.
    const std::size_t data = store.rfind(" DATA [QUJD]");
    ASSERT_NE(data, std::string::npos);
    EXPECT_EQ(requests[0], cli_request(1, store.replace(data, std::string::npos, " DELETE")));
    EXPECT_EQ(requests[1], cli_request(2, reveal_format(CMD_REMOVE_SKIN_FILE, {"s", "gone.css"})));
}

// The optional domain picks the command: nullopt sets the server's default, a value sets that
// domain's. In the domain form the domain comes first and the skin second, each quoted on its own.
TEST(SkinOperations, CreateClearAndSetDefaultSendOneCommandEach) {
    ScriptedPeer peer(
        ScriptedPeer::in_order({ok_reply(1), ok_reply(2), ok_reply(3), ok_reply(4), error_reply(5, "no")}));
    Session session = connect_to(peer);
    EXPECT_TRUE(create_skin(session, SKIN));
    EXPECT_TRUE(clear_skin_cache(session, SKIN));
    EXPECT_TRUE(set_default_skin(session, std::nullopt, SKIN));
    const std::string domain = "mail.\"example\".com";
    EXPECT_TRUE(set_default_skin(session, domain, SKIN));
    EXPECT_EQ(create_skin(session, "x"), std::unexpected(server_error("no")));
    EXPECT_EQ(peer.requests(),
              (Texts{cli_request(1, reveal_format(CMD_CREATE_SKIN, {cli_quote(SKIN)})),
                     cli_request(2, reveal_format(CMD_CLEAR_SKIN_CACHE, {cli_quote(SKIN)})),
                     cli_request(3, reveal_format(CMD_SET_SERVER_SKIN, {cli_quote(SKIN)})),
                     cli_request(4, reveal_format(CMD_SET_DOMAIN_SKIN, {cli_quote(domain), cli_quote(SKIN)})),
                     cli_request(5, reveal_format(CMD_CREATE_SKIN, {"x"}))}));
}

// The requests of a load_defaults run up to the domain list, ids 1 to 5.
Texts defaults_head(const std::string& user, const std::string& password) {
    // User and password are only XML-escaped, not passed through cli_quote, because the login is a
    // message of its own and not a command.
    return {reveal_format(REQ_OPENING, {"1"}), reveal_format(REQ_LOGIN, {"2", xml_escape(user), xml_escape(password)}),
            cli_request(3, reveal(CMD_GET_SERVER_SKIN)), cli_request(4, reveal(CMD_LIST_SKINS)),
            cli_request(5, reveal(CMD_LIST_DOMAINS))};
}

// Takes the domain as parsed, without quotes or backslashes, and quotes it again for the command.
std::string domain_request(int id, const std::string& domain) {
    return cli_request(id, reveal_format(CMD_GET_DOMAIN_SKIN, {cli_quote(domain)}));
}

// Only a.com ends with a skin. The refused domains and c.com, whose SkinName is empty, all become
// nullopt, so the result does not tell a refusal from an unset skin. The second domain passes two
// layers: XML unescaping turns b\&quot;.com into b\".com, then command unquoting gives b".com.
TEST(LoadDefaults, ReadsEverythingInOrderAndAbsorbsDomainFailures) {
    ScriptedPeer peer(ScriptedPeer::in_order({
        ok_reply(1),
        ok_reply(2),
        result_reply(3, "{SkinName=&quot;Blue&quot;;}"),
        result_reply(4, "(Blue,Red)"),
        result_reply(5, "(a.com,&quot;b\\&quot;.com&quot;,c.com,d.com)"),
        result_reply(6, "{SkinName=Red;}"),
        error_reply(7, "no such domain"),
        result_reply(8, "{SkinName=;}"),
        error_reply(9, "denied"),
    }));
    const auto defaults = load_defaults(peer.host(), peer.port(), "admin", "pw", QUICK);
    // Reading *defaults while it holds an error would be undefined, so the test must stop here,
    // with the error's text.
    ASSERT_TRUE(defaults) << error_text(defaults.error());
    EXPECT_EQ(*defaults,
              (DefaultSkins{
                  "Blue",
                  {"Blue", "Red"},
                  {{"a.com", "Red"}, {"b\".com", std::nullopt}, {"c.com", std::nullopt}, {"d.com", std::nullopt}}}));
    Texts expected = defaults_head("admin", "pw");
    for (const auto& [id, domain] :
         std::vector<std::pair<int, std::string>>{{6, "a.com"}, {7, "b\".com"}, {8, "c.com"}, {9, "d.com"}})
        expected.push_back(domain_request(id, domain));
    EXPECT_EQ(peer.requests(), expected);
    EXPECT_TRUE(peer.wait_closed(1));
}

// A refused domain is absorbed, but a lost connection is not: the skin already read for a.com is
// dropped and the whole call returns the transport error.
TEST(LoadDefaults, AConnectionLostDuringTheDomainReadingsFailsIt) {
    ScriptedPeer peer(ScriptedPeer::in_order({
        ok_reply(1),
        ok_reply(2),
        ok_reply(3),
        result_reply(4, "()"),
        result_reply(5, "(a.com,b.com,c.com)"),
        result_reply(6, "{SkinName=Red;}"),
        PeerAnswer{{}, true},
    }));
    const auto defaults = load_defaults(peer.host(), peer.port(), "admin", "pw", QUICK);
    EXPECT_EQ(defaults, std::unexpected(transport("connection closed")));
    Texts expected = defaults_head("admin", "pw");
    expected.push_back(domain_request(6, "a.com"));
    expected.push_back(domain_request(7, "b.com"));
    EXPECT_EQ(peer.requests(), expected);  // nothing asked for c.com on the dead connection
    EXPECT_TRUE(peer.wait_closed(1));
}

// Two gaps are tolerated here: a server skin answer without a result counts as no default, and a
// refused skin list counts as empty. The run still goes on to ask for the domains.
TEST(LoadDefaults, FailedSkinListLeavesItEmpty) {
    ScriptedPeer peer(ScriptedPeer::in_order(
        {ok_reply(1), ok_reply(2), ok_reply(3), error_reply(4, "denied"), result_reply(5, "()")}));
    const auto defaults = load_defaults(peer.host(), peer.port(), "u", "p", QUICK);
    ASSERT_TRUE(defaults) << error_text(defaults.error());
    EXPECT_EQ(*defaults, DefaultSkins{});
    EXPECT_EQ(peer.requests(), defaults_head("u", "p"));
}

// With no domains the run ends after request 5, so the recorded requests are exactly the head.
TEST(LoadDefaults, EmptyDomainListStillGivesDefaultAndSkins) {
    ScriptedPeer peer(ScriptedPeer::in_order({ok_reply(1), ok_reply(2), result_reply(3, "{SkinName=Blue;}"),
                                              result_reply(4, "(Blue)"), result_reply(5, "()")}));
    const auto defaults = load_defaults(peer.host(), peer.port(), "u", "p", QUICK);
    ASSERT_TRUE(defaults) << error_text(defaults.error());
    EXPECT_EQ(*defaults, (DefaultSkins{"Blue", {"Blue"}, {}}));
    EXPECT_EQ(peer.requests(), defaults_head("u", "p"));
}

// Login, server default and domain list are the steps whose refusal ends the run. The last case
// shows that a domain list without a result is also an error, unlike the same answer to the server
// skin or skin list requests before it.
TEST(LoadDefaults, FailuresThatEndIt) {
    struct Case {
        const char* what;
        std::vector<PeerAnswer> answers;
        Error error;
        // How many of the five head requests go out, counting the one whose answer ends the run.
        std::size_t requests;
    };
    const std::vector<Case> cases = {
        {"login refused", {ok_reply(1), error_reply(2, "bad login")}, login_refused("bad login"), 2},
        {"server default fails", {ok_reply(1), ok_reply(2), error_reply(3, "denied")}, server_error("denied"), 3},
        {"domain list fails",
         {ok_reply(1), ok_reply(2), ok_reply(3), ok_reply(4), error_reply(5, "x")},
         server_error("x"),
         5},
        {"domain list without result",
         {ok_reply(1), ok_reply(2), ok_reply(3), ok_reply(4), ok_reply(5)},
         bad_reply("no cliResult in response"),
         5},
    };
    for (const auto& c : cases) {
        ScriptedPeer peer(ScriptedPeer::in_order(c.answers));
        const auto defaults = load_defaults(peer.host(), peer.port(), "u", "p", QUICK);
        EXPECT_EQ(defaults, std::unexpected(c.error)) << c.what;
        const Texts head = defaults_head("u", "p");
        // Compares with the first c.requests entries of the head; for a refused login these are
        // just the opening and the login, so no command may follow a failure.
        EXPECT_EQ(peer.requests(), Texts(head.begin(), head.begin() + static_cast<long>(c.requests))) << c.what;
        EXPECT_TRUE(peer.wait_closed(1)) << c.what;
    }
    // A host that cannot be read as an address gives an Input error, which callers can tell apart
    // from a Transport failure.
    EXPECT_EQ(load_defaults("no_such_host", 1, "u", "p", QUICK),
              std::unexpected(make_error(ErrorKind::Input, "invalid socket address syntax", "bad address")));
}

}  // namespace
}  // namespace pelter
