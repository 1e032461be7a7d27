// Names that hold the characters of the result notation and of XML, through
// the real development server: stored, listed, read back and set as
// defaults, and the result texts the server writes for them.
#include "support/devserver.hpp"

#include "obfuscate.hpp"
#include "pelter/command.hpp"
#include "pelter/skins.hpp"
#include "stored_words.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace pelter {
namespace {

using test::DevServer;
using test::DevServerOptions;
using Names = std::vector<std::string>;

// Each one once broke the listing of itself or of the entries after it.
const Names FILE_NAMES = {
    "js/app.QmFzZTY0==.js",
    "a}b.css",
    "x</cliResult>y.css",
    "quote\"d.css",
    "back\\slash.css",
    "amp&lt;.css",
    "a&quot;b.css",
    "&#65;.css",
    "semi;colon=eq,comma.css",
    "(p){b}[k].css",
    "]]>",
    "tab\there.css",
    "new\nline.css",
    "cr\rx",
    "esc\x1b[2K.css",
    "del\x7f.css",
    "bell\a.css",
    "gr\xC3\xBC\xC3\x9F/\xE2\x82\xAC.css",
    " lead and trail .css ",
    "#10",
    "plain-name_1.css",
    "\\",
    "\"",
    "'apos'",
    "x\\\"y",
    "\\x41.css",
    "\\n.css",
    "STFileSize=#99;.css",
    "last.css",
};

// Nearly all of these hold something with a meaning in the notation or in XML, such as separators,
// brackets, quotes, backslashes or entities; "plain" is the ordinary case beside them.
const Names SKIN_NAMES = {
    "Blue, dark", "say \"hi\"",    "dark;v2",   "(paren)",   "a=b",         "{brace}",     "back\\slash",
    "amp&lt;",    "a<cliResult>b", "x]]>&#65;", "tab\tname", "gr\xC3\xBCn", "SkinName=x;", "plain",
};

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Works on a copy and takes order out of the comparison, so the listings are checked for their
// entries and not for their sequence.
Names sorted(Names names) {
    std::ranges::sort(names);
    return names;
}

// The result text of `command` as the server wrote it, entities and all.
std::string raw_result(Session& session, const std::string& command) {
    // A failure is recorded with EXPECT and gives an empty text, because ASSERT cannot be used in
    // a function that returns a value.
    auto reply = run_cli(session, command);
    EXPECT_TRUE(reply) << reply.error();
    if (!reply) return {};
    auto result = cli_result(*reply);
    EXPECT_TRUE(result) << result.error();
    return result ? std::string(*result) : std::string();
}

// What any XML text must be: no markup characters, no control bytes, and
// every "&" the start of an entity.
void expect_well_formed_text(std::string_view text) {
    EXPECT_EQ(text.find_first_of("<>"), std::string_view::npos) << text;
    // Without the cast, a platform with signed char would see UTF-8 bytes such as 0xC3 as negative
    // and count them as control bytes.
    EXPECT_FALSE(std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        << text;
    for (std::size_t amp = text.find('&'); amp != std::string_view::npos; amp = text.find('&', amp + 1)) {
        const std::string_view rest = text.substr(amp);
        // Numeric references are not accepted, so the file name &#65;.css has to arrive as
        // &amp;#65;.css.
        EXPECT_TRUE(rest.starts_with("&amp;") || rest.starts_with("&lt;") || rest.starts_with("&gt;") ||
                    rest.starts_with("&quot;") || rest.starts_with("&apos;"))
            << text;
    }
}

// Runs every test twice, with the server's chatter option off and on, each time on a fresh server
// with a session already logged in.
class NotationNames : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        DevServerOptions options;
        options.chatter = GetParam();
        // The second domain needs quoting as well, so domain listings are tested along with skin
        // and file names.
        options.domains = {"plain.example", "comma,semi;quote\".example"};
        server_.emplace(DevServer::start(options));
        session_.emplace(test::open_session(*server_));
    }
    Session& session() { return *session_; }

    std::optional<DevServer> server_;
    // Declared after server_, so it is destroyed first and the session ends while its server still
    // exists.
    std::optional<Session> session_;
};

TEST_P(NotationNames, EveryFileIsListedAndReadBack) {
    ASSERT_TRUE(create_skin(session(), "names"));
    for (const std::string& name : FILE_NAMES) {
        // The content holds the file's own name, so a listing or read that mixes up two files is
        // noticed. For #10 it is 14 bytes: 11 for "content of " and 3 for the name.
        auto stored = store_skin_file(session(), "names", name, bytes_of("content of " + name));
        ASSERT_TRUE(stored) << name << ": " << stored.error();
    }
    auto listed = list_skin_file_listing(session(), "names");
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->unreadable_entries, 0u);
    Names got;
    for (const SkinFile& file : listed->files) {
        got.push_back(file.name);
        EXPECT_EQ(file.size, ("content of " + file.name).size()) << file.name;
    }
    EXPECT_EQ(sorted(got), sorted(FILE_NAMES));
    // Reads by the names the listing gave, which shows that a listed name can be handed back as it
    // is to fetch its file.
    for (const std::string& name : got) {
        auto content = read_skin_file(session(), "names", name);
        ASSERT_TRUE(content) << name << ": " << content.error();
        EXPECT_EQ(*content, bytes_of("content of " + name)) << name;
    }
}

TEST_P(NotationNames, EverySkinIsListedAndReadBackAsADefault) {
    for (const std::string& skin : SKIN_NAMES) {
        auto created = create_skin(session(), skin);
        ASSERT_TRUE(created) << skin << ": " << created.error();
    }
    auto skins = list_skins(session());
    ASSERT_TRUE(skins) << skins.error();
    EXPECT_EQ(sorted(*skins), sorted(SKIN_NAMES));
    // A deploy lists the skins to decide whether to create one: each is found.
    for (const std::string& skin : SKIN_NAMES) EXPECT_NE(std::ranges::find(*skins, skin), skins->end()) << skin;

    for (const std::string& skin : SKIN_NAMES) {
        ASSERT_TRUE(set_default_skin(session(), std::nullopt, skin)) << skin;
        ASSERT_TRUE(set_default_skin(session(), "comma,semi;quote\".example", skin)) << skin;
        // Reads the defaults with a host and login of its own instead of session(). Each round
        // overwrites the skin set in the one before, so a stale value would fail for the next
        // name.
        auto defaults = load_defaults(server_->host(), server_->port(), server_->user(), server_->password());
        ASSERT_TRUE(defaults) << defaults.error();
        EXPECT_EQ(defaults->server_default, skin);
        EXPECT_EQ(sorted(defaults->skins), sorted(SKIN_NAMES));
        ASSERT_EQ(defaults->domains.size(), 2u);
        for (const DomainSkin& domain : defaults->domains) {
            // This domain is never given a skin, so it must stay without one even while the server
            // default is set.
            if (domain.domain == "plain.example") EXPECT_EQ(domain.skin, std::nullopt);
            else EXPECT_EQ(domain, (DomainSkin{"comma,semi;quote\".example", skin}));
        }
    }
}

TEST_P(NotationNames, ResultsAreWellFormedXmlAndQuoteOnlyWhatNeedsIt) {
    ASSERT_TRUE(create_skin(session(), "plain-1.x"));
    ASSERT_TRUE(create_skin(session(), "Blue, dark"));
    // A comma and a space force quotes, while letters, digits, hyphen and dot do not. The quotes
    // themselves then appear as &quot; in the XML. plain-1.x was created first but is listed
    // second.
    EXPECT_EQ(raw_result(session(), reveal(CMD_LIST_SKINS)), "(&quot;Blue, dark&quot;,plain-1.x)");
    for (const std::string& name : FILE_NAMES) ASSERT_TRUE(store_skin_file(session(), "plain-1.x", name, {}));
    expect_well_formed_text(raw_result(session(), reveal_format(CMD_LIST_SKIN_FILES, {"plain-1.x"})));

    ASSERT_TRUE(store_skin_file(session(), "Blue, dark", "x.css", {}));
    ASSERT_TRUE(store_skin_file(session(), "Blue, dark", "t\t\"q\"\\\x01.css", {}));
    EXPECT_EQ(raw_result(session(), reveal_format(CMD_LIST_SKIN_FILES, {"Blue, dark"})),
              "{&quot;t\\t\\&quot;q\\&quot;\\\\\\x01.css&quot;={STFileSize=#0;};x.css={STFileSize=#0;};}");

    ASSERT_TRUE(set_default_skin(session(), std::nullopt, "Blue, dark"));
    EXPECT_EQ(raw_result(session(), reveal(CMD_GET_SERVER_SKIN)), "{SkinName=&quot;Blue, dark&quot;;}");
    expect_well_formed_text(raw_result(session(), reveal(CMD_LIST_DOMAINS)));
}

INSTANTIATE_TEST_SUITE_P(Chatter, NotationNames, ::testing::Bool(),
                         [](const auto& test) { return test.param ? "WithChatter" : "Quiet"; });

}  // namespace
}  // namespace pelter
