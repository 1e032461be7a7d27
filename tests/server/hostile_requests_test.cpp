// Malformed requests and hostile names: each gets an error, and the server
// (and the very connection) keeps serving.
#include "support/devserver.hpp"

#include "obfuscate.hpp"
#include "pelter/command.hpp"
#include "pelter/skins.hpp"
#include "pelter/text.hpp"
#include "stored_words.hpp"

#include "support/error_values.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <thread>

namespace pelter {
namespace {

using test::DevServer;
using test::DevServerOptions;
using namespace std::string_literals;

// Takes the characters without a terminating zero, so "good" becomes the 4 bytes that the file
// listings below expect.
Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Takes the command word from the stored template, so the tests can build commands the template
// itself would not give. Without a blank, find returns npos and the whole text is the word.
std::string first_word(StoredWord word) {
    const std::string text = reveal(word);
    return text.substr(0, text.find(' '));
}

// A one-element request with its last attribute taken out.
std::string without_last_attribute(std::string request) {
    // Cuts from the last blank up to the last slash: <x a="1" b="2"/> becomes <x a="1"/>. The last
    // attribute's value must therefore contain neither a blank nor a slash.
    const std::size_t blank = request.rfind(' ');
    request.erase(blank, request.rfind('/') - blank);
    return request;
}

// The command must already be escaped for XML. The malformed cases below hand raw markup through
// here.
std::string cli_request(std::string_view id, std::string_view escaped_command) {
    return reveal_format(REQ_CLI, {id, escaped_command});
}

using test::next_response;

// The old connection is tried first: bytes left over from a broken request, or one answer too
// many, would put it out of step and show up here. The second session then proves that the server
// still accepts and logs in newcomers. Both are EXPECTs, so the caller's loop goes on to its next
// case.
void expect_still_serving(Session& session, const DevServer& server) {
    auto skins = list_skins(session);
    EXPECT_TRUE(skins) << "the same connection stopped serving: " << skins.error();
    Session fresh = test::open_session(server);
    EXPECT_TRUE(list_skins(fresh)) << "a new connection is not served";
}

// Each test gets a server of its own with one skin, "blue", holding the 4-byte index.html. Tests
// that compare listings at their end count on exactly this content.
class HostileRequests : public ::testing::Test {
protected:
    void SetUp() override {
        DevServerOptions options;
        // A small limit lets the size test exceed it with modest requests; the other requests of
        // this fixture have to stay below it.
        options.extra_args = {"--max-message", "64K"};
        server_ = std::make_unique<DevServer>(DevServer::start(options));
        session_ = std::make_unique<Session>(test::open_session(*server_));
        ASSERT_TRUE(create_skin(*session_, "blue"));
        ASSERT_TRUE(store_skin_file(*session_, "blue", "index.html", text_bytes("good")));
    }
    Session& session() { return *session_; }

    // Members are destroyed in reverse order, so the session goes before the server it is
    // connected to. Keep this order of declaration.
    std::unique_ptr<DevServer> server_;
    std::unique_ptr<Session> session_;
};

TEST_F(HostileRequests, MalformedMessagesGetAnErrorResponse) {
    const std::string list = reveal(CMD_LIST_SKINS);
    const std::string good = cli_request("41", list);
    // Most cases are the valid request `good` with one defect. good.rfind('<') finds the start of
    // the end tag, so the substr calls drop just that tag. id_readable says whether the id can
    // still be made out, in which case the error has to carry it; for the others the reply's id is
    // not checked.
    const struct {
        std::string name;
        std::string message;
        bool id_readable;
    } cases[] = {
        {"not XML", "hello there", false},
        {"empty message", "", false},
        {"unknown element", "<nonsense id=\"41\"/>", true},
        {"unclosed element", good.substr(0, good.rfind('<')), true},
        {"mismatched end tag", good.substr(0, good.rfind('<')) + "</other>", true},
        {"nested element", cli_request("41", "<b>" + list + "</b>"), true},
        {"unknown entity", cli_request("41", list + "&bogus;"), true},
        {"bare ampersand", cli_request("41", list + " & more"), true},
        {"NUL character reference", cli_request("41", list + "&#0;"), true},
        {"surrogate character reference", cli_request("41", list + "&#xD800;"), true},
        {"invalid UTF-8", cli_request("41", list + "\xff\xfe"), true},
        {"text after the element", good + "<more/>", true},
        {"attribute without quotes", "<nonsense id=41/>", false},
        {"missing request id", cli_request("", list), false},
        {"login without password", without_last_attribute(reveal_format(REQ_LOGIN, {"41", "a", "b"})), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one connection, so a case that left it unusable would stop the loop here
        // or fail in expect_still_serving.
        ASSERT_TRUE(send_message(session(), c.message));
        const std::string reply = next_response(session());
        EXPECT_NE(reply.find("errorText=\""), std::string::npos) << reply;
        if (c.id_readable) {
            EXPECT_NE(reply.find("id=\"41\""), std::string::npos) << reply;
        }
        expect_still_serving(session(), *server_);
    }
}

TEST_F(HostileRequests, BrokenCommandsGetAnError) {
    // "QUJD" is the Base64 of "ABC", so this command is valid until the cases cut it: without its
    // last character the data block stays open, and cut at the last blank it has no data block.
    const std::string stored = reveal_format(CMD_STORE_SKIN_FILE, {"blue", "x.txt", "QUJD"});
    // In "unterminated string" the name is a letter and a backslash; the backslash escapes the
    // closing quote, so the string never ends. "QUJ" has three symbols, where Base64 comes in
    // groups of four. An empty error means that the wording is not compared.
    const struct {
        std::string name;
        std::string command;
        std::string error;
    } cases[] = {
        {"unknown command", "NOSUCHCOMMAND \"x\"", "server error: unknown command NOSUCHCOMMAND"},
        {"empty command", "", "server error: empty command"},
        {"bad escape", reveal_format(CMD_CREATE_SKIN, {"a\\q"}), ""},
        {"unterminated string", reveal_format(CMD_CREATE_SKIN, {"a\\"}), ""},
        {"unquoted name", first_word(CMD_CREATE_SKIN) + " blue", ""},
        {"missing value", first_word(CMD_READ_SKIN_FILE) + " \"blue\"", ""},
        {"text after the command", reveal_format(CMD_LIST_SKIN_FILES, {"blue"}) + " extra", ""},
        {"invalid base64", reveal_format(CMD_STORE_SKIN_FILE, {"blue", "x.txt", "!!!!"}), ""},
        {"base64 of bad length", reveal_format(CMD_STORE_SKIN_FILE, {"blue", "x.txt", "QUJ"}), ""},
        {"unterminated data block", stored.substr(0, stored.size() - 1), ""},
        {"no data block", stored.substr(0, stored.rfind(' ')), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run_cli(session(), c.command);
        ASSERT_FALSE(result);
        // The kind tells a refusal by the server from a broken connection, which would also make
        // run_cli fail.
        EXPECT_EQ(result.error().kind, ErrorKind::Refused) << error_text(result.error());
        if (!c.error.empty()) {
            EXPECT_EQ(error_text(result.error()), c.error);
        }
        expect_still_serving(session(), *server_);
    }
    // Four of the cases try to store x.txt, each with bad data or none; the name must not exist
    // after any of them.
    EXPECT_FALSE(read_skin_file(session(), "blue", "x.txt")) << "a broken store left a file";
}

TEST_F(HostileRequests, HostileNamesAreRefused) {
    // The s suffix keeps the zero inside the name, all 8 characters of it. Without it the string
    // would end at "nul", which is an ordinary name and would test nothing.
    const std::vector<std::string> skin_names = {"", "a/b", "/abs", "..", ".", "nul\0byte"s};
    for (const std::string& name : skin_names) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(create_skin(session(), name));
        EXPECT_FALSE(list_skin_files(session(), name));
        EXPECT_FALSE(store_skin_file(session(), name, "x.txt", text_bytes("x")));
        expect_still_serving(session(), *server_);
    }
    // Not all of these lead out of the skin: "a//b.txt" and "a/./b.txt" would stay inside, but
    // empty, "." and ".." components are refused wherever the path ends up. "trailing/" counts as
    // having an empty last component.
    const std::vector<std::string> file_names = {
        "",  "/etc/passwd", "../outside.txt", "a/../../x.txt",      "a//b.txt", "a/./b.txt", "trailing/",
        ".", "..",          "nul\0byte.txt"s, "../../settings.txt",
    };
    for (const std::string& name : file_names) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(store_skin_file(session(), "blue", name, text_bytes("x")));
        EXPECT_FALSE(read_skin_file(session(), "blue", name));
        expect_still_serving(session(), *server_);
    }
    // The calls returned errors, but a refused call could still have left something behind. The
    // listings must show just what SetUp made. The value_or fallbacks are empty, so a failed
    // listing fails the comparison too.
    auto skins = list_skins(session());
    EXPECT_EQ(skins.value_or(std::vector<std::string>{}), std::vector<std::string>{"blue"});
    auto files = list_skin_files(session(), "blue");
    EXPECT_EQ(files.value_or(std::vector<SkinFile>{}), (std::vector<SkinFile>{{"index.html", 4}}));
    EXPECT_FALSE(std::filesystem::exists(server_->data_dir() / "outside.txt"));
}

TEST_F(HostileRequests, SymbolicLinksOutOfTheSkinAreNotFollowed) {
    namespace fs = std::filesystem;
    // A sibling of the data directory, so the server has no business there and a file appearing in
    // it can only have come through a link.
    const fs::path outside = server_->data_dir().parent_path() / "outside";
    fs::create_directory(outside);
    { std::ofstream(outside / "secret.txt") << "secret"; }
    const fs::path skin_dir = server_->data_dir() / "skins" / "blue";
    // The links are planted behind the server's back, straight into its storage. Should the layout
    // change, this stops with a clear message before the symlink calls throw.
    ASSERT_TRUE(fs::is_directory(skin_dir)) << "on-disk layout changed";
    // Two ways out are covered: a linked directory in the middle of a path, and a link that is
    // itself the file asked for.
    fs::create_directory_symlink(outside, skin_dir / "linked");
    fs::create_symlink(outside / "secret.txt", skin_dir / "secret.txt");

    EXPECT_FALSE(read_skin_file(session(), "blue", "linked/secret.txt"));
    EXPECT_FALSE(read_skin_file(session(), "blue", "secret.txt"));
    EXPECT_FALSE(store_skin_file(session(), "blue", "linked/new.txt", text_bytes("x")));
    // Looks at the disk itself, since an error reply alone does not show that nothing was written
    // through the link.
    EXPECT_FALSE(fs::exists(outside / "new.txt"));
    // The directory now has three entries, but the listing must name one: links are left out of it
    // as well.
    auto files = list_skin_files(session(), "blue");
    ASSERT_TRUE(files) << files.error();
    EXPECT_EQ(*files, (std::vector<SkinFile>{{"index.html", 4}}));
}

TEST_F(HostileRequests, TooLargeMessageIsRefusedAndSkipped) {
    // Through the client library: the error answers the very request.
    auto refused = store_skin_file(session(), "blue", "big.bin", Bytes(100'000, 0x41));
    // 100,000 bytes are over the limit of 64K as a file, not just as the 133,336 characters of
    // Base64 they turn into. A file below the limit would not do, as big stores are taken in while
    // they arrive.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), server_error("message too large"));
    expect_still_serving(session(), *server_);

    // The same by hand, to see the raw reply: 200,000 symbols stand for 150,000 bytes. The id must
    // come back although the message was too large to be taken in.
    const std::string huge = cli_request(
        "41", reveal_format(CMD_STORE_SKIN_FILE, {"blue", "huge.bin", std::string(200'000, 'A')}));
    ASSERT_TRUE(send_message(session(), huge));
    const std::string reply = next_response(session());
    EXPECT_NE(reply.find("errorText=\"message too large\""), std::string::npos) << reply;
    EXPECT_NE(reply.find("id=\"41\""), std::string::npos) << reply;
    expect_still_serving(session(), *server_);
    EXPECT_FALSE(read_skin_file(session(), "blue", "huge.bin"));
}

// `request` with `count` attributes more, right after its element name.
std::string with_extra_attributes(std::string request, std::size_t count) {
    // The names are numbered because XML forbids the same attribute twice; a count of 2 gives
    // a0="x" a1="x".
    std::string extra;
    for (std::size_t i = 0; i < count; ++i) extra += " a" + std::to_string(i) + "=\"x\"";
    // Inserting at the first blank puts the additions before the request's own attributes, which
    // then come last in the start tag.
    request.insert(request.find(' '), extra);
    return request;
}

// Counts each =" before the first '>', so <x a="1" b="2"> gives 2. This holds as long as no
// attribute value contains '>' or =" itself.
std::size_t attributes_of(std::string_view request) {
    const std::string_view start_tag = request.substr(0, request.find('>'));
    std::size_t count = 0;
    for (std::size_t at = start_tag.find("=\""); at != std::string_view::npos; at = start_tag.find("=\"", at + 1))
        ++count;
    return count;
}

// A request has a handful of attributes and the server reads up to 64; more
// are refused before the rest is looked at, so that 120,000 of them (1.4 MB)
// are answered as fast as 65.
TEST(DevServerLimits, RequestsWithTooManyAttributesAreRefusedAtOnce) {
    DevServer server = DevServer::start();
    Timeouts quick;
    // The short receive timeout is what tests "at once": a server that worked through the whole
    // flood first would run into it.
    quick.receive = std::chrono::seconds(5);
    auto session = connect(server.host(), server.port(), quick);
    ASSERT_TRUE(session) << session.error();
    ASSERT_TRUE(login(*session, server.user(), server.password()));
    const std::string list = cli_request("41", reveal(CMD_LIST_SKINS));
    // The request's own attributes count towards the limit. With 2 of its own, 62 are added to
    // reach 64, the last number accepted, and 63 to reach 65, the first one refused.
    const std::size_t own = attributes_of(list);
    const struct {
        std::size_t attributes;
        bool accepted;
    } cases[] = {{64, true}, {65, false}, {120'000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attributes);
        ASSERT_TRUE(send_message(*session, with_extra_attributes(list, c.attributes - own)));
        const std::string reply = next_response(*session);
        EXPECT_NE(reply.find("id=\"41\""), std::string::npos) << reply.substr(0, 200);
        if (c.accepted) {
            EXPECT_EQ(reply.find("errorText"), std::string::npos) << reply.substr(0, 200);
        } else {
            EXPECT_NE(reply.find("errorText=\"malformed request: more than 64 attributes\""), std::string::npos)
                << reply.substr(0, 200);
        }
    }
    EXPECT_TRUE(list_skins(*session));
}

// Names from clients reach the log; a megabyte of name must not.
TEST(DevServerLimits, LogLinesStayShortWhateverTheNames) {
    DevServer server = DevServer::start();
    Session session = test::open_session(server);
    // 1,048,576 characters, sent three times in the two calls below. A log that wrote even one of
    // them out would be far over the 32 KiB allowed.
    const std::string huge(1 << 20, 'n');
    EXPECT_FALSE(list_skin_files(session, huge));
    EXPECT_FALSE(read_skin_file(session, huge, huge));
    EXPECT_TRUE(list_skins(session));
    const std::string log = server.log_text();
    EXPECT_LT(log.size(), 32u * 1024) << log.substr(0, 1000);
    // The kept start of the name is all n, then come an ellipsis and a bracket. Finding them also
    // proves that the names were logged at all, without which the size check would mean little.
    EXPECT_NE(log.find("n\u2026("), std::string::npos) << "no note of the cut";
}

TEST(DevServerLimits, IdleConnectionsAreClosed) {
    DevServerOptions options;
    options.extra_args = {"--idle-timeout", "1"};
    DevServer server = DevServer::start(options);
    Session session = test::open_session(server);
    // Half a second longer than the idle timeout, so the server has time to act. The session sends
    // nothing meanwhile, as a request would start the wait anew.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto message = receive_message(session);
    ASSERT_FALSE(message);
    // The client sees an orderly end of the connection, not an error message from the server.
    EXPECT_EQ(message.error(), transport("connection closed"));
    Session fresh = test::open_session(server);
    EXPECT_TRUE(list_skins(fresh));
}

TEST(DevServerLimits, ConnectionsBeyondTheCapAreRefused) {
    DevServerOptions options;
    options.extra_args = {"--max-connections", "2"};
    DevServer server = DevServer::start(options);
    Session first = test::open_session(server);
    Session second = test::open_session(server);
    // Connecting is expected to succeed even beyond the cap; the refusal shows at the login.
    // `first` and `second` must stay alive until then, since they are what fills the two places.
    auto third = connect(server.host(), server.port());
    ASSERT_TRUE(third) << third.error();
    auto refused = login(*third, server.user(), server.password());
    EXPECT_FALSE(refused);
    EXPECT_TRUE(list_skins(first));
    EXPECT_TRUE(list_skins(second));
}

TEST(DevServerLimits, AClientVanishingMidRequestDoesNotDisturbOthers) {
    DevServer server = DevServer::start();
    Session steady = test::open_session(server);
    ASSERT_TRUE(create_skin(steady, "blue"));
    // Each round's session ends with the loop body, which closes its connection. Five rounds would
    // show a server that copes once but loses something each time.
    for (int i = 0; i < 5; ++i) {
        Session leaving = test::open_session(server);
        // Half a big request, then the connection closes.
        const std::string request = cli_request(
            "3", reveal_format(CMD_STORE_SKIN_FILE, {"blue", "gone.bin", std::string(500'000, 'A')}));
        ::send(leaving.fd(), request.data(), request.size() / 2, MSG_NOSIGNAL);
    }
    // `steady` was connected throughout, so this shows that the others' broken requests did not
    // reach its connection or block the skin they were storing to.
    EXPECT_TRUE(store_skin_file(steady, "blue", "kept.txt", text_bytes("kept")));
    EXPECT_FALSE(read_skin_file(steady, "blue", "gone.bin"));
    EXPECT_EQ(read_skin_file(steady, "blue", "kept.txt").value_or(Bytes{}), text_bytes("kept"));
}

}  // namespace
}  // namespace pelter

namespace pelter {
namespace {

// Every file below `root`, temporary ones included.
std::vector<std::string> files_below(const std::filesystem::path& root) {
    // Walks the disk instead of asking the server, whose listing might not mention temporary
    // files. Directories are not returned, so an empty one left behind does not count.
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file()) found.push_back(entry.path().lexically_relative(root).string());
    return found;
}

// The count covers the server's whole life, so a caller notes it before opening a connection and
// waits for it to rise.
std::size_t closed_by_client(const DevServer& server) { return server.log_count("closed by the client"); }

TEST(DevServerLimits, AStoreCutShortAtAnyPointLeavesNothingAndIsNotCountedStored) {
    DevServer server = DevServer::start();
    Session steady = test::open_session(server);
    ASSERT_TRUE(create_skin(steady, "big"));
    const std::filesystem::path skin_dir = server.data_dir() / "skins" / "big";
    const std::vector<std::string> before = files_below(skin_dir);
    Bytes content(3 * 1024 * 1024 + 2);  // not a whole number of pieces or of Base64 quanta
    // i * 31 alone would repeat every 256 bytes, and a piece put in the wrong place could go
    // unnoticed. The slow second term shifts the pattern every 977 bytes.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 31 + i / 977);
    // There is no socket behind this session; it serves to number the request, which is then sent
    // over other connections.
    Session probe(-1);
    probe.next_id = 3;  // a fresh connection's opening and login are 1 and 2
    const std::string request = store_skin_file_request(probe, "big", "film.bin", content).text;
    // The index of the first Base64 symbol; data_end is that of the closing bracket. Looking for
    // the first brackets works because neither name contains one.
    const std::size_t data_at = request.find('[') + 1;
    const std::size_t data_end = request.find(']');
    constexpr std::size_t PIECE_TEXT = 1 << 20;  // the Base64 text of one piece a client reads
    // One byte before, at and after each of six boundaries; the cut past request.size() is left
    // out, which makes 17. The longest sends the full text and lacks just the zero byte that ends
    // a message, so even that must not be stored.
    std::vector<std::size_t> cuts;
    for (const std::size_t boundary :
         {std::size_t{64}, data_at, data_at + PIECE_TEXT, data_at + 2 * PIECE_TEXT, data_end, request.size()})
        for (const std::size_t cut : {boundary - 1, boundary, boundary + 1})
            if (cut <= request.size()) cuts.push_back(cut);  // request.size(): all but the zero byte
    for (const std::size_t cut : cuts) {
        SCOPED_TRACE(testing::Message() << "cut after " << cut << " of " << request.size() + 1 << " bytes");
        // Noted before the connection opens, so that the wait below cannot be satisfied by the end
        // of an earlier one.
        const std::size_t closed = closed_by_client(server);
        {
            Session leaving = test::open_session(server);
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
            // SIGPIPE would kill the whole test program.
            ASSERT_EQ(::send(leaving.fd(), request.data(), cut, MSG_NOSIGNAL), static_cast<ssize_t>(cut));
        }
        // Looked at once the server has seen the connection end.
        for (int wait = 0; wait < 500 && closed_by_client(server) == closed; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The wait gives up after 500 rounds of 10 ms, about 5 seconds. Going on without the log
        // entry could mean looking while the store is still open.
        ASSERT_GT(closed_by_client(server), closed);
        // Overwritten in each round, this file shows that the skin still takes stores after a cut
        // one. It is taken out of the listing below before the comparison.
        ASSERT_TRUE(store_skin_file(steady, "big", "after.txt", text_bytes(std::to_string(cut))));
        EXPECT_FALSE(read_skin_file(steady, "big", "film.bin"));
        std::vector<std::string> now = files_below(skin_dir);
        std::erase(now, "after.txt");
        EXPECT_EQ(now, before);
    }
    // No cut store was answered as stored.
    std::istringstream log(server.log_text());
    // This has to come before the whole store below, which succeeds and may rightly log such a
    // line.
    for (std::string line; std::getline(log, line);)
        EXPECT_FALSE(line.find("film.bin") != std::string::npos && line.ends_with(" ok")) << line;
    // The whole request stores the file, so the cuts above were of a store that works.
    {
        Session whole = test::open_session(server);
        std::string with_end = request;
        // The zero byte marks the end of a message, the one thing the longest cut above did
        // without.
        with_end += '\0';
        ASSERT_EQ(::send(whole.fd(), with_end.data(), with_end.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(with_end.size()));
        EXPECT_EQ(test::next_response(whole), "<response id=\"3\"/>");
    }
    EXPECT_EQ(read_skin_file(steady, "big", "film.bin").value_or(Bytes{}), content);
}

}  // namespace
}  // namespace pelter

namespace pelter {
namespace {

// A store's text with one change made to it: where the data starts and ends.
using StoreChange = std::string (*)(std::string request, std::size_t data_at, std::size_t data_end);

// The changes share one signature: they get a copy of the request, the index of the first data
// symbol and that of the closing bracket, and return the altered text.
std::string unchanged(std::string request, std::size_t, std::size_t) { return request; }
// '*' is not a Base64 symbol. It replaces one, so the length stays right and the symbol is the
// sole defect.
std::string stray_symbol(std::string request, std::size_t at, std::size_t end) {
    request[at + (end - at) / 2 + 1] = '*';
    return request;
}
// An 'A' becomes &#65;, which XML reads as the same letter, so the data is unchanged and the store
// must succeed.
std::string symbol_as_entity(std::string request, std::size_t at, std::size_t end) {
    const std::size_t middle = at + (end - at) / 2;
    return request.replace(middle, 1, "&#" + std::to_string(static_cast<int>(request[middle])) + ";");
}
std::string bare_ampersand(std::string request, std::size_t at, std::size_t end) {
    return request.insert(at + (end - at) / 2, "&");
}
// Both sizes used leave one byte over after groups of three, so the data ends in "==". Removing
// one '=' leaves a last group of three symbols.
std::string padding_dropped(std::string request, std::size_t, std::size_t end) { return request.erase(end - 1, 1); }
std::string text_after_the_data(std::string request, std::size_t, std::size_t end) {
    return request.insert(end + 1, " extra");
}
std::string data_not_closed(std::string request, std::size_t, std::size_t end) { return request.erase(end, 1); }
// Lengthens the name in the end tag, as </a> to </ax>, so it no longer matches the start tag. The
// error comes after the data is complete, when a big file has already been taken in.
std::string wrong_end_tag(std::string request, std::size_t, std::size_t) {
    return request.insert(request.rfind('>'), "x");
}
// Three extra characters in the middle of the data also shift the later symbols against any fixed
// grouping by four, so the white space has to be skipped before symbols are grouped.
std::string space_in_the_data(std::string request, std::size_t at, std::size_t end) {
    return request.insert(at + (end - at) / 3, "\r\n ");
}

// `answer` without the offset an error about the Base64 names.
std::string without_offset(std::string answer) {
    // The offset depends on the file's size and would make equal errors differ. Everything up to
    // the closing quote goes: "x at offset 12" becomes "x".
    const std::size_t at = answer.find(" at offset ");
    if (at == std::string::npos) return answer;
    return answer.erase(at, answer.find('"', at) - at);
}

// The answer of a fresh connection to `request`, sent whole.
std::string answer_to(const DevServer& server, std::string request) {
    // Opening and login use ids 1 and 2, so a request numbered 3 is what this connection would
    // send next. A new one each time keeps a broken request from affecting the next case.
    Session session = test::open_session(server);
    request += '\0';
    if (::send(session.fd(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return "send failed";
    return test::next_response(session);
}

// Stores bigger than a message may be are taken in as they arrive; each is
// answered exactly as the same store with a small file, and one that fails
// keeps nothing.
TEST(DevServerLimits, ABigStoreIsAnsweredAsTheSameStoreWithASmallFile) {
    DevServerOptions options;
    options.extra_args = {"--max-message", "2M"};
    DevServer server = DevServer::start(options);
    Session steady = test::open_session(server);
    ASSERT_TRUE(create_skin(steady, "big"));
    const std::filesystem::path skin_dir = server.data_dir() / "skins" / "big";
    const struct {
        const char* name;
        std::string skin;
        std::string file;
        StoreChange change;
        bool stored;
    } cases[] = {
        {"whole", "big", "film.bin", unchanged, true},
        {"white space in the data", "big", "film.bin", space_in_the_data, true},
        {"a symbol as an entity", "big", "film.bin", symbol_as_entity, true},
        {"escaped and bracketed name", "big", "a[b]&c \"d\" <e>.bin", unchanged, true},
        {"deeper name", "big", "sub/dir/film.bin", unchanged, true},
        {"stray symbol", "big", "film.bin", stray_symbol, false},
        {"bare ampersand", "big", "film.bin", bare_ampersand, false},
        {"padding dropped", "big", "film.bin", padding_dropped, false},
        {"text after the data", "big", "film.bin", text_after_the_data, false},
        {"data not closed", "big", "film.bin", data_not_closed, false},
        {"wrong end tag", "big", "film.bin", wrong_end_tag, false},
        {"unknown skin", "nosuch", "film.bin", unchanged, false},
        {"name out of the skin", "big", "../film.bin", unchanged, false},
        {"empty name component", "big", "a//film.bin", unchanged, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Index 0 is the answer for the small file, index 1 the one for the big file.
        std::string answers[2];
        // The big size is 1,572,865 bytes, under the 2M limit, but its Base64 has 2,097,156
        // symbols, four more than 2M even before the rest of the request.
        for (const std::size_t size : {std::size_t{1000}, std::size_t{3 * 512 * 1024 + 1}}) {
            Bytes content(size);  // over the message limit as Base64, under it as a file
            for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
            Session probe(-1);
            probe.next_id = 3;
            const std::string request = store_skin_file_request(probe, c.skin, c.file, content).text;
            // Searches from the end, because the file name "a[b]&c..." brings brackets of its own
            // ahead of the data.
            const std::size_t data_at = request.rfind('[') + 1;
            const std::size_t data_end = request.rfind(']');
            answers[size == 1000 ? 0 : 1] = answer_to(server, c.change(request, data_at, data_end));
            // Read from "big" even when the request names another skin, so a file that landed in
            // the wrong skin would be found.
            const auto read = read_skin_file(steady, "big", c.file);
            EXPECT_EQ(read.has_value(), c.stored) << size;
            if (c.stored) {
                EXPECT_EQ(read.value_or(Bytes{}), content) << size;
            }
            // Removing the file gives the next size and case an empty skin again; without this the
            // check on the disk below would fail, and a later read could find an old file.
            if (read) {
                ASSERT_TRUE(remove_skin_file(steady, "big", c.file));
            }
            EXPECT_EQ(files_below(skin_dir), std::vector<std::string>{}) << size;
        }
        // What is compared is the two answers with each other, so a failing store need not have
        // its wording listed here, as long as both sizes fail alike.
        EXPECT_EQ(without_offset(answers[1]), without_offset(answers[0]));
        if (c.stored) {
            EXPECT_EQ(answers[0], "<response id=\"3\"/>");
        }
    }
    // Over the limit as a file: refused, nothing kept, nothing counted as stored.
    Session probe(-1);
    probe.next_id = 3;
    // One byte over 2M as a file, so here taking it in piece by piece does not help.
    const std::string over = store_skin_file_request(probe, "big", "over.bin", Bytes(2 * 1024 * 1024 + 1, 7)).text;
    EXPECT_EQ(answer_to(server, over), "<response id=\"3\" errorText=\"message too large\"/>");
    EXPECT_EQ(files_below(skin_dir), std::vector<std::string>{});
    // The log must not name the file at all, so there is no line that could count it as stored.
    EXPECT_EQ(server.log_text().find("over.bin"), std::string::npos);
    expect_still_serving(steady, server);
}

}  // namespace
}  // namespace pelter
