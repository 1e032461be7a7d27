#include "devserver.hpp"

#include "pelter/command.hpp"
#include "pelter/session.hpp"
#include "pelter/skins.hpp"
#include "stored_words.hpp"

#include <gtest/gtest.h>

namespace pelter {
namespace {

using test::DevServer;

TEST(DevServerLogin, ValidAccountLogsInAndRunsCommands) {
    DevServer server = DevServer::start();
    auto session = connect(server.host(), server.port());
    ASSERT_TRUE(session) << session.error();
    ASSERT_TRUE(login(*session, server.user(), server.password()));
    auto skins = list_skins(*session);
    ASSERT_TRUE(skins) << skins.error();
    EXPECT_TRUE(skins->empty());
}

TEST(DevServerLogin, WrongPasswordOrUserFailsWithTheServersText) {
    DevServer server = DevServer::start();
    for (const auto& [user, password] : {std::pair{server.user(), std::string("wrong")},
                                         std::pair{std::string("nobody@example.com"), server.password()},
                                         std::pair{server.user(), std::string()}}) {
        auto session = connect(server.host(), server.port());
        ASSERT_TRUE(session) << session.error();
        auto result = login(*session, user, password);
        ASSERT_FALSE(result) << user << " / " << password;
        EXPECT_EQ(result.error(), "server error: wrong user or password");
    }
    EXPECT_EQ(server.log_text().find("wrong\n"), std::string::npos);
    EXPECT_EQ(server.log_text().find(server.password()), std::string::npos) << "the log holds a password";
}

TEST(DevServerLogin, AFailedLoginEndsAnEarlierOne) {
    DevServer server = DevServer::start();
    Session session = test::open_session(server);
    ASSERT_TRUE(list_skins(session));
    ASSERT_FALSE(login(session, server.user(), "wrong"));
    auto refused = list_skins(session);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "server error: not logged in");
}

TEST(DevServerLogin, CommandBeforeLoginFailsAndTheConnectionStaysUsable) {
    DevServer server = DevServer::start();
    auto session = connect(server.host(), server.port());
    ASSERT_TRUE(session) << session.error();
    auto refused = list_skins(*session);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "server error: not logged in");
    auto created = create_skin(*session, "blue");
    ASSERT_FALSE(created);

    ASSERT_TRUE(login(*session, server.user(), server.password()));
    ASSERT_TRUE(create_skin(*session, "blue"));
    EXPECT_EQ(list_skins(*session).value_or(std::vector<std::string>{}), std::vector<std::string>{"blue"});
}

}  // namespace
}  // namespace pelter
