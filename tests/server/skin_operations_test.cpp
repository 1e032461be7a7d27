// Every skin operation of the client library against the real server, with
// and without unrelated messages ("chatter") before the replies.
#include "support/devserver.hpp"

#include "obfuscate.hpp"
#include "pelter/command.hpp"
#include "pelter/skins.hpp"
#include "pelter/text.hpp"
#include "stored_words.hpp"

#include "support/error_values.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace pelter {
namespace {

using test::DevServer;
using test::DevServerOptions;

// Calls the client library's skin operations against a running server and compares the results and
// the exact error texts. The SkinOperations fixture gives each test its own server and logged-in
// session, and the whole set runs once quietly and once with chatter. A test creates its skin
// first, because file operations on an unknown skin are refused, and then stores, lists, reads or
// removes through the same session. Two tests outside the fixture start servers of their own, one
// with --durable and one with an imported skin.
Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The same seed gives the same bytes in every run, so a failure can be repeated. The cast keeps
// the low eight bits of each number drawn.
Bytes random_bytes(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    Bytes bytes(count);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    return bytes;
}

class SkinOperations : public ::testing::TestWithParam<bool> {
protected:
    // The server has to be up before the session can log in to it. Both are held by pointer
    // because they come into being here and not when the fixture is constructed.
    void SetUp() override {
        DevServerOptions options;
        options.chatter = GetParam();
        server_ = std::make_unique<DevServer>(DevServer::start(options));
        session_ = std::make_unique<Session>(test::open_session(*server_));
    }
    Session& session() { return *session_; }

    // Members are destroyed in reverse order, so the session goes while its server still exists.
    // Keep the server declared first.
    std::unique_ptr<DevServer> server_;
    std::unique_ptr<Session> session_;
};

TEST_P(SkinOperations, CreatedSkinsAreListedAndCreatingTwiceFails) {
    ASSERT_TRUE(create_skin(session(), "quorl-blue"));
    ASSERT_TRUE(create_skin(session(), "Dark Red"));
    auto skins = list_skins(session());
    ASSERT_TRUE(skins) << skins.error();
    // The list is sorted and not in order of creation: quorl-blue was made first.
    EXPECT_EQ(*skins, (std::vector<std::string>{"Dark Red", "quorl-blue"}));

    auto again = create_skin(session(), "quorl-blue");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), server_error("skin already exists"));
}

TEST_P(SkinOperations, StoredFilesAreListedWithSizesAndReadBackUnchanged) {
    ASSERT_TRUE(create_skin(session(), "blue"));
    // A piece is 786432 bytes. The file one byte short fits in a single read, the exact one ends
    // on the boundary, and the one a byte longer needs a second read for its last byte. The 10 MiB
    // file takes 13 full pieces and a rest of 262144 bytes. The empty file has no data to read at
    // all.
    const std::vector<std::pair<std::string, Bytes>> files = {
        {"empty.txt", {}},
        {"index.html", text_bytes("<html>hello</html>")},
        {"images/binary.bin", random_bytes(4099, 1)},
        {"css/site.css", text_bytes("body { color: blue; }")},
        {"a/b/c/d/deep.txt", text_bytes("deep")},
        {"big.dat", random_bytes(10 * 1024 * 1024, 2)},
        // The server reads a file for its result 768 KiB at a time: sizes at
        // and around the pieces' ends.
        {"pieces/one-less.bin", random_bytes(768 * 1024 - 1, 3)},
        {"pieces/one.bin", random_bytes(768 * 1024, 4)},
        {"pieces/one-more.bin", random_bytes(768 * 1024 + 1, 5)},
        {"pieces/two.bin", random_bytes(2 * 768 * 1024, 6)},
    };
    // Everything is stored before anything is read back, so a store that damaged an earlier file
    // would be noticed.
    for (const auto& [name, content] : files) {
        auto stored = store_skin_file(session(), "blue", name, content);
        ASSERT_TRUE(stored) << name << ": " << stored.error();
    }

    auto listed = list_skin_files(session(), "blue");
    ASSERT_TRUE(listed) << listed.error();
    std::vector<SkinFile> expected;
    for (const auto& [name, content] : files) expected.push_back({name, content.size()});
    // Both lists are sorted by name, so this test does not depend on the order in which the server
    // lists files.
    std::ranges::sort(expected, {}, &SkinFile::name);
    std::vector<SkinFile> got = *listed;
    std::ranges::sort(got, {}, &SkinFile::name);
    EXPECT_EQ(got, expected);

    for (const auto& [name, content] : files) {
        auto read = read_skin_file(session(), "blue", name);
        ASSERT_TRUE(read) << name << ": " << read.error();
        // Compared inside EXPECT_TRUE so that a failure prints the name and not the bytes of a
        // large file.
        EXPECT_TRUE(*read == content) << name << " differs";
    }
}

TEST_P(SkinOperations, StoringAgainReplacesTheContent) {
    ASSERT_TRUE(create_skin(session(), "blue"));
    ASSERT_TRUE(store_skin_file(session(), "blue", "css/site.css", text_bytes("a much longer first version")));
    // The second text is shorter on purpose: if the file were overwritten in place without being
    // cut, the tail of the first would remain. The listed size of 5 is the length of "short".
    ASSERT_TRUE(store_skin_file(session(), "blue", "css/site.css", text_bytes("short")));
    EXPECT_EQ(read_skin_file(session(), "blue", "css/site.css").value_or(Bytes{}), text_bytes("short"));
    EXPECT_EQ(list_skin_files(session(), "blue").value_or(std::vector<SkinFile>{}),
              (std::vector<SkinFile>{{"css/site.css", 5}}));
}

TEST_P(SkinOperations, NamesWithSpecialCharactersRoundTrip) {
    const std::string skin = "Blue & <Dark> \"x\" {} \\ ü";
    ASSERT_TRUE(create_skin(session(), skin));
    EXPECT_EQ(list_skins(session()).value_or(std::vector<std::string>{}), std::vector<std::string>{skin});

    // Characters with a meaning somewhere on the way: quotes and backslashes in a quoted argument,
    // angle brackets and ampersands in XML, percent signs in escaped names. "%41percent%2F.txt"
    // must not turn into "Apercent/.txt", and a backslash at the very end must not swallow the
    // closing quote.
    const std::vector<std::string> names = {
        "quote\"d.txt",      "back\\slash.txt",      "braces{}.txt",       "less<than>.html",
        "amp&ersand.css",    "with blanks.txt",      "ünïcødé/日本語.txt", "%41percent%2F.txt",
        ".hidden",           "apos'trophe.txt",      "{}/{}.txt",          "tab\there.txt",
        "back\\\"quote.txt", "trailing-backslash\\",
    };
    for (const std::string& name : names) {
        // Each file holds its own name, so two names that ended up as one file would show as wrong
        // content.
        auto stored = store_skin_file(session(), skin, name, text_bytes("content of " + name));
        ASSERT_TRUE(stored) << name << ": " << stored.error();
    }
    auto listed = list_skin_files(session(), skin);
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> listed_names;
    for (const SkinFile& file : *listed) listed_names.push_back(file.name);
    std::vector<std::string> expected = names;
    std::ranges::sort(expected);
    std::ranges::sort(listed_names);
    EXPECT_EQ(listed_names, expected);
    for (const std::string& name : names) {
        auto read = read_skin_file(session(), skin, name);
        ASSERT_TRUE(read) << name << ": " << read.error();
        EXPECT_EQ(*read, text_bytes("content of " + name)) << name;
    }
    // The removal form reaches exactly the file the store form named.
    for (const std::string& name : names) {
        // Files go one by one. If removing one name took another file with it, the removal of that
        // other name would fail later in the loop.
        auto removed = remove_skin_file(session(), skin, name);
        ASSERT_TRUE(removed) << name << ": " << removed.error();
        EXPECT_EQ(read_skin_file(session(), skin, name), std::unexpected(server_error("no such file"))) << name;
    }
    // The fallback is a list with an entry, so a failed call cannot pass for an empty skin.
    EXPECT_EQ(list_skin_files(session(), skin).value_or(std::vector<SkinFile>{{"not listed", 0}}),
              std::vector<SkinFile>{});
}

TEST_P(SkinOperations, OperationsOnAMissingSkinOrFileFail) {
    ASSERT_TRUE(create_skin(session(), "blue"));
    // A generic lambda, because the operations return different value types. A failed ASSERT_FALSE
    // leaves only the lambda, and the test goes on with the next operation.
    const auto expect_error = [](const auto& result, std::string_view text) {
        ASSERT_FALSE(result);
        EXPECT_EQ(error_text(result.error()), text);
    };
    expect_error(list_skin_files(session(), "nope"), "server error: unknown skin");
    expect_error(read_skin_file(session(), "nope", "a.txt"), "server error: unknown skin");
    expect_error(store_skin_file(session(), "nope", "a.txt", text_bytes("x")), "server error: unknown skin");
    expect_error(clear_skin_cache(session(), "nope"), "server error: unknown skin");
    expect_error(read_skin_file(session(), "blue", "missing.txt"), "server error: no such file");
    // A missing folder on the way gives the same error as a missing file.
    expect_error(read_skin_file(session(), "blue", "missing/deeper.txt"), "server error: no such file");
    // Clearing works for a skin that holds no files.
    EXPECT_TRUE(clear_skin_cache(session(), "blue"));
}

TEST_P(SkinOperations, RemovedFilesAreGoneAndANameNotHeldIsRefused) {
    ASSERT_TRUE(create_skin(session(), "blue"));
    for (const char* name : {"index.html", "css/site.css", "css/print.css"})
        ASSERT_TRUE(store_skin_file(session(), "blue", name, text_bytes(name)));
    ASSERT_TRUE(remove_skin_file(session(), "blue", "css/site.css"));
    ASSERT_TRUE(remove_skin_file(session(), "blue", "index.html"));
    auto listed = list_skin_files(session(), "blue");
    ASSERT_TRUE(listed) << listed.error();
    // Has to stop the test on a mismatch, since front() on an empty list is undefined.
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().name, "css/print.css");
    EXPECT_EQ(read_skin_file(session(), "blue", "index.html"), std::unexpected(server_error("no such file")));

    // Names the skin and file in each message, as one helper serves several refusals.
    const auto expect_refusal = [&](std::string_view skin, std::string_view file, std::string_view text) {
        auto removed = remove_skin_file(session(), skin, file);
        ASSERT_FALSE(removed) << skin << " " << file;
        EXPECT_EQ(error_text(removed.error()), text) << skin << " " << file;
    };
    expect_refusal("blue", "index.html", "server error: no such file");
    expect_refusal("blue", "nothing/deeper.css", "server error: no such file");
    expect_refusal("blue", "css", "server error: not a file");  // a folder is not removed
    expect_refusal("nope", "a.txt", "server error: unknown skin");
    // Refused for the form of the name, with an error of its own and not "no such file".
    expect_refusal("blue", "../escape.txt", "server error: file name has a . or .. component");
    EXPECT_TRUE(read_skin_file(session(), "blue", "css/print.css"));
}

TEST_P(SkinOperations, FilesAndFoldersCannotTakeEachOthersNames) {
    ASSERT_TRUE(create_skin(session(), "blue"));
    ASSERT_TRUE(store_skin_file(session(), "blue", "css/site.css", text_bytes("x")));
    // The earlier store made css a folder, so a file cannot take that name. The reverse follows
    // with plain, a file that cannot also serve as a folder.
    EXPECT_FALSE(store_skin_file(session(), "blue", "css", text_bytes("y")));
    ASSERT_TRUE(store_skin_file(session(), "blue", "plain", text_bytes("x")));
    EXPECT_FALSE(store_skin_file(session(), "blue", "plain/inner.txt", text_bytes("y")));
    // The refused stores must leave the files that were there first unchanged.
    EXPECT_EQ(read_skin_file(session(), "blue", "css/site.css").value_or(Bytes{}), text_bytes("x"));
    EXPECT_EQ(read_skin_file(session(), "blue", "plain").value_or(Bytes{}), text_bytes("x"));
}

// Line-broken Base64, as other clients send it, is stored whole: the server
// tries the text as it is first and strips white space only when that fails.
TEST_P(SkinOperations, UploadsWithWhiteSpaceInTheDataAreStoredWhole) {
    ASSERT_TRUE(create_skin(session(), "blue"));
    // Builds the command text directly so that the data goes in exactly as written, white space
    // included. The names still have to be quoted.
    const auto store_command = [](const std::string& data) {
        return reveal_format(CMD_STORE_SKIN_FILE, {cli_quote("blue"), cli_quote("lines.txt"), data});
    };
    // QUJD is Base64 for "ABC" and RA== for "D", so a decoder that stopped at the first line break
    // would store "ABC" instead of "ABCD".
    const std::pair<std::string, std::string> cases[] = {
        {"QUJD", "ABC"},
        {"QUJD\nRA==", "ABCD"},
        {"QU JD\r\nRA==", "ABCD"},
        {"\tQUJDRA==\n", "ABCD"},
    };
    for (const auto& [data, content] : cases) {
        SCOPED_TRACE(data);
        auto stored = run_cli(session(), store_command(data));
        ASSERT_TRUE(stored) << stored.error();
        EXPECT_EQ(read_skin_file(session(), "blue", "lines.txt").value_or(Bytes{}), text_bytes(content));
    }
    // Without the line break three characters are left, which is not a multiple of four, so the
    // second attempt fails as well.
    auto broken = run_cli(session(), store_command("QU\nJ"));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), server_error("invalid base64: invalid length"));
}

// Bool() supplies false and true, and the lambda turns them into readable suffixes for the test
// names.
INSTANTIATE_TEST_SUITE_P(Chatter, SkinOperations, ::testing::Bool(),
                         [](const auto& test) { return test.param ? "WithChatter" : "Quiet"; });

// --durable flushes every file and the settings before renaming them into
// place; the store must behave the same.
TEST(DevServerDurable, StoresReplacesAndSavesSettings) {
    DevServerOptions options;
    options.extra_args = {"--durable"};
    DevServer server = DevServer::start(options);
    Session session = test::open_session(server);
    ASSERT_TRUE(create_skin(session, "blue"));
    ASSERT_TRUE(store_skin_file(session, "blue", "css/site.css", text_bytes("first version")));
    // The second store replaces a file that already exists, which the first one did not have to
    // do.
    ASSERT_TRUE(store_skin_file(session, "blue", "css/site.css", text_bytes("second")));
    EXPECT_EQ(read_skin_file(session, "blue", "css/site.css").value_or(Bytes{}), text_bytes("second"));
    // Setting a default is what makes the server save its settings, so this covers the settings
    // half of --durable.
    auto set = set_default_skin(session, std::nullopt, "blue");
    EXPECT_TRUE(set) << set.error();
}

TEST(DevServerImport, ImportedSampleSkinIsServedAsStored) {
    DevServerOptions options;
    options.import_skins = {{"quorl-blue", test::sample_skin_dir()}};
    DevServer server = DevServer::start(options);
    Session session = test::open_session(server);
    EXPECT_EQ(list_skins(session).value_or(std::vector<std::string>{}), std::vector<std::string>{"quorl-blue"});
    auto files = list_skin_files(session, "quorl-blue");
    ASSERT_TRUE(files) << files.error();
    std::vector<std::string> names;
    for (const SkinFile& file : *files) names.push_back(file.name);
    // Compared without sorting, so the order of the listing is checked here too.
    EXPECT_EQ(names, (std::vector<std::string>{"css/site.css", "images/logo.png", "index.html", "login.html"}));
    auto logo = read_skin_file(session, "quorl-blue", "images/logo.png");
    ASSERT_TRUE(logo) << logo.error();
    // Makes sure there are bytes to look at: begin() + 4 in the next check would be out of range
    // for a shorter file. Those four are the start of the PNG signature.
    ASSERT_GE(logo->size(), 8u);
    EXPECT_EQ(Bytes(logo->begin(), logo->begin() + 4), (Bytes{0x89, 'P', 'N', 'G'}));
}

}  // namespace
}  // namespace pelter
