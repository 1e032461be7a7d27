// pelter publish, rollback and history against the real development server:
// the defaults a publish replaced come back with a roll-back, server-wide and
// per domain, and a roll-back that cannot be true changes nothing.
#include "pelter_against.hpp"
#include "support/temp_dir.hpp"

#include "pelter/skins.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pelter {
namespace {

using test::DevServer;
using test::DevServerOptions;
using test::pelter_against;
using test::ProcessResult;

class PelterPublish : public ::testing::Test {
protected:
    void SetUp() override {
        DevServerOptions options;
        options.domains = {"example.com", "shop.example.com"};
        server_.emplace(DevServer::start(options));
        Session session = test::open_session(*server_);
        for (const char* skin : {"red", "blue", "green"}) ASSERT_TRUE(create_skin(session, skin));
    }

    ProcessResult pelter(std::vector<std::string> args) {
        return pelter_against(*server_, args, {{"XDG_STATE_HOME", state_.path().string()}});
    }
    // "server" and each domain's default, as the server says now.
    std::vector<std::string> defaults() {
        Session session = test::open_session(*server_);
        auto read = read_defaults(session);
        EXPECT_TRUE(read);
        std::vector<std::string> out{read->server_default.value_or("-")};
        for (const DomainSkin& domain : read->domains) out.push_back(domain.skin.value_or("-"));
        return out;
    }
    void expect_ok(const ProcessResult& run) { EXPECT_EQ(run.status, 0) << run.out << run.err; }

    std::optional<DevServer> server_;
    test::TempDir state_;
};

using Texts = std::vector<std::string>;

TEST_F(PelterPublish, RollbackPutsBackWhatEachPublishReplacedOneAtATime) {
    expect_ok(pelter({"set-default", "red"}));
    expect_ok(pelter({"set-default", "red", "--domain", "example.com"}));

    const ProcessResult published = pelter({"publish", "blue"});
    expect_ok(published);
    EXPECT_EQ(published.out, "the server-wide default: 'blue' (was 'red')\n");
    expect_ok(pelter({"publish", "green", "--domain", "example.com", "--domain", "shop.example.com"}));
    expect_ok(pelter({"publish", "green"}));
    EXPECT_EQ(defaults(), (Texts{"green", "green", "green"}));

    // Server-wide: green goes back to blue, then blue to red.
    expect_ok(pelter({"rollback"}));
    EXPECT_EQ(defaults(), (Texts{"blue", "green", "green"}));
    const ProcessResult second = pelter({"rollback"});
    expect_ok(second);
    EXPECT_EQ(second.out, "the server-wide default: 'red' (was 'blue')\n");
    EXPECT_EQ(defaults(), (Texts{"red", "green", "green"}));
    // Per domain: example.com had red; shop.example.com had none, which
    // cannot be set again, so neither is rolled back.
    const ProcessResult both = pelter({"rollback", "--domain", "example.com", "--domain", "shop.example.com"});
    EXPECT_EQ(both.status, 1);
    EXPECT_NE(both.err.find("the default of domain 'shop.example.com' was not set before the publish"),
              std::string::npos)
        << both.err;
    EXPECT_EQ(defaults(), (Texts{"red", "green", "green"}));
    expect_ok(pelter({"rollback", "--domain", "example.com"}));
    EXPECT_EQ(defaults(), (Texts{"red", "red", "green"}));

    const ProcessResult history = pelter({"history"});
    expect_ok(history);
    const auto lines_with = [&](std::string_view tail) {
        std::size_t count = 0;
        for (std::size_t at = 0; (at = history.out.find(tail, at)) != std::string::npos; at += tail.size()) ++count;
        return count;
    };
    EXPECT_EQ(lines_with("\t(server-wide)\tgreen\tblue\trolled back\n"), 1u) << history.out;
    EXPECT_EQ(lines_with("\t(server-wide)\tblue\tred\trolled back\n"), 1u) << history.out;
    EXPECT_EQ(lines_with("\texample.com\tgreen\tred\trolled back\n"), 1u) << history.out;
    EXPECT_EQ(lines_with("\tshop.example.com\tgreen\t-\tlive\n"), 1u) << history.out;
    // Newest first.
    EXPECT_LT(history.out.find("\tgreen\tblue\t"), history.out.find("\tblue\tred\t")) << history.out;
}

TEST_F(PelterPublish, NothingChangesWhenThePublishOrTheRollbackCannotBeTrue) {
    expect_ok(pelter({"set-default", "red"}));
    const struct {
        std::vector<std::string> args;
        std::string error;
    } refused[] = {
        {{"publish", "nothing"}, "error: no skin 'nothing' on the server\n"},
        {{"publish", "blue", "--domain", "example.com", "--domain", "nowhere.example"},
         "error: no domain 'nowhere.example' on the server\n"},
        {{"rollback"}, "error: nothing to roll back: no publish of the server-wide default is kept\n"},
    };
    for (const auto& [args, error] : refused) {
        const ProcessResult run = pelter(args);
        EXPECT_EQ(run.status, 1) << args[0];
        EXPECT_TRUE(run.err.ends_with(error)) << run.err;
    }
    EXPECT_EQ(defaults(), (Texts{"red", "-", "-"}));

    // Someone else changed the default after the publish: the roll-back
    // would put back red over their choice, and refuses.
    expect_ok(pelter({"publish", "blue"}));
    expect_ok(pelter({"set-default", "green"}));
    const ProcessResult changed = pelter({"rollback"});
    EXPECT_EQ(changed.status, 1);
    EXPECT_TRUE(changed.err.ends_with(
        "error: the server-wide default is 'green' now, not 'blue' as published: nothing rolled back\n"))
        << changed.err;
    EXPECT_EQ(defaults(), (Texts{"green", "-", "-"}));
}

TEST_F(PelterPublish, TheHistoryIsPerServerAndNeedsNoPassword) {
    expect_ok(pelter({"set-default", "red"}));
    expect_ok(pelter({"--json", "publish", "blue"}));
    const ProcessResult json = pelter_against(*server_, {"--json", "history"},
                                              {{"XDG_STATE_HOME", state_.path().string()}, {"QVS_PASSWORD", ""}});
    expect_ok(json);
    EXPECT_NE(json.out.find("\"changes\":[{\"domain\":null,\"skin\":\"blue\",\"previous\":\"red\","
                            "\"rolled_back\":false}]"),
              std::string::npos)
        << json.out;
    // Another port is another server: its history is its own.
    DevServer other = DevServer::start();
    const ProcessResult elsewhere = pelter_against(other, {"history"}, {{"XDG_STATE_HOME", state_.path().string()}});
    expect_ok(elsewhere);
    EXPECT_EQ(elsewhere.out, "");
}

}  // namespace
// publish --verify compares the skin with the folder first: a skin that
// differs from it (a file changed, missing or only on the server) is not
// published and nothing changes (exit 2); one that matches is published.
TEST_F(PelterPublish, VerifyRefusesASkinThatDiffersFromTheFolder) {
    expect_ok(pelter({"set-default", "red"}));
    {
        Session session = test::open_session(*server_);
        for (const char* name : {"index.html", "site.css"})
            ASSERT_TRUE(store_skin_file(session, "blue", name, Bytes(name, name + std::string_view(name).size())));
    }
    const test::TempDir folder;
    folder.write("index.html", "index.html");
    folder.write("site.css", "site.css");
    const std::string dir = folder.path().string();
    struct Case {
        std::string what;
        std::function<void()> change;  // the folder or the skin made to differ, cumulatively undone below
        std::function<void()> undo;
    };
    const std::vector<Case> cases = {
        {"a changed file", [&] { folder.write("site.css", "site.css!"); },
         [&] { folder.write("site.css", "site.css"); }},
        {"a file the server lacks", [&] { folder.write("new.js", "x"); },
         [&] { std::filesystem::remove(folder.path() / "new.js"); }},
        {"a server-only file",
         [&] {
             Session session = test::open_session(*server_);
             ASSERT_TRUE(store_skin_file(session, "blue", "extra.css", Bytes{'x'}));
         },
         [&] {
             Session session = test::open_session(*server_);
             ASSERT_TRUE(remove_skin_file(session, "blue", "extra.css"));
         }},
    };
    for (const Case& c : cases) {
        c.change();
        const ProcessResult refused = pelter({"publish", "blue", dir, "--verify"});
        EXPECT_EQ(refused.status, 2) << c.what << "\n" << refused.err;
        EXPECT_NE(refused.err.find("error: not publishing 'blue': it differs from " + dir), std::string::npos)
            << c.what << "\n"
            << refused.err;
        EXPECT_EQ(refused.out, "") << c.what;
        EXPECT_EQ(defaults()[0], "red") << c.what;
        c.undo();
    }
    const ProcessResult published = pelter({"publish", "blue", dir, "--verify"});
    expect_ok(published);
    EXPECT_EQ(published.out, "the server-wide default: 'blue' (was 'red')\n");
    EXPECT_EQ(defaults()[0], "blue");
    // The folder belongs to --verify: without it, it is an operand too many.
    EXPECT_EQ(pelter({"publish", "blue", dir}).status, 64);
    EXPECT_EQ(pelter({"publish", "blue", "--verify"}).status, 64);
}

}  // namespace pelter
