#include "support/devserver.hpp"

#include "pelter/command.hpp"
#include "pelter/session.hpp"
#include "pelter/skins.hpp"
#include "stored_words.hpp"

#include "support/error_values.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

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
    for (const auto& [user, password] :
         {std::pair{server.user(), std::string("wrong")},
          std::pair{std::string("nobody@example.com"), server.password()}, std::pair{server.user(), std::string()}}) {
        auto session = connect(server.host(), server.port());
        ASSERT_TRUE(session) << session.error();
        auto result = login(*session, user, password);
        ASSERT_FALSE(result) << user << " / " << password;
        EXPECT_EQ(result.error(), login_refused("wrong user or password"));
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
    EXPECT_EQ(refused.error(), server_error("not logged in"));
}

TEST(DevServerLogin, CommandBeforeLoginFailsAndTheConnectionStaysUsable) {
    DevServer server = DevServer::start();
    auto session = connect(server.host(), server.port());
    ASSERT_TRUE(session) << session.error();
    auto refused = list_skins(*session);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), server_error("not logged in"));
    auto created = create_skin(*session, "blue");
    ASSERT_FALSE(created);

    ASSERT_TRUE(login(*session, server.user(), server.password()));
    ASSERT_TRUE(create_skin(*session, "blue"));
    EXPECT_EQ(list_skins(*session).value_or(std::vector<std::string>{}), std::vector<std::string>{"blue"});
}

// Guessing is slow: each failed login waits longer than the one before (100
// ms, then twice as long), the third closes the connection, and a new
// connection from the same host goes on where the last one stopped.
TEST(DevServerLogin, FailedLoginsAreSlowAndTheThirdClosesTheConnection) {
    DevServer server = DevServer::start();
    Timeouts quick;
    quick.receive = std::chrono::seconds(5);
    auto session = connect(server.host(), server.port(), quick);
    ASSERT_TRUE(session) << session.error();
    std::chrono::milliseconds least{100};
    for (int attempt = 1; attempt <= 3; ++attempt, least *= 2) {
        SCOPED_TRACE(attempt);
        const auto began = std::chrono::steady_clock::now();
        auto refused = login(*session, server.user(), "guess-" + std::to_string(attempt));
        const auto took = std::chrono::steady_clock::now() - began;
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), login_refused("wrong user or password"));
        EXPECT_GE(took, least);
    }
    auto after = receive_message(*session);
    ASSERT_FALSE(after) << *after;
    EXPECT_EQ(after.error(), transport("connection closed"));
    EXPECT_NE(server.log_text().find("closed: 3 failed logins"), std::string::npos) << server.log_text();

    auto again = connect(server.host(), server.port(), quick);
    ASSERT_TRUE(again) << again.error();
    const auto began = std::chrono::steady_clock::now();
    ASSERT_FALSE(login(*again, server.user(), "guess-4"));
    EXPECT_GE(std::chrono::steady_clock::now() - began, least);
    ASSERT_TRUE(login(*again, server.user(), server.password()));
    EXPECT_TRUE(list_skins(*again));
}

// Guessing on many connections at once is no faster than on one: the
// guesses of one address are answered in turn, each by its step of the
// back-off after the one before, so five at once take 100 + 200 + 400 + 800
// + 1600 ms together (each waiting on its own would be done after 1600).
TEST(DevServerLogin, GuessesOnManyConnectionsOfOneAddressAreAnsweredInTurn) {
    DevServer server = DevServer::start();
    constexpr int GUESSES = 5;
    Timeouts patient;
    patient.receive = std::chrono::seconds(20);
    std::vector<std::string> errors(GUESSES);
    const auto began = std::chrono::steady_clock::now();
    {
        std::vector<std::jthread> guessing;
        for (int i = 0; i < GUESSES; ++i)
            guessing.emplace_back([&, i] {
                auto session = connect(server.host(), server.port(), patient);
                if (!session) return void(errors[i] = error_text(session.error()));
                auto refused = login(*session, server.user(), "guess-" + std::to_string(i));
                errors[i] = refused ? "logged in" : error_text(refused.error());
            });
    }
    const auto took = std::chrono::steady_clock::now() - began;
    for (const std::string& error : errors) EXPECT_EQ(error, "login refused: wrong user or password");
    EXPECT_GE(took, std::chrono::milliseconds(100 + 200 + 400 + 800 + 1600));
    // The right password is not held up behind them.
    Session session = test::open_session(server);
    EXPECT_TRUE(list_skins(session));
}

// A user name of a megabyte shows as its first 64 characters (whole
// characters, never half of one), "…" and its length.
TEST(DevServerLogin, LongUserNamesAreCutShortInTheLog) {
    test::DevServerOptions options;
    options.extra_args = {"--max-login-message", "4M"};
    DevServer server = DevServer::start(options);
    std::string name;
    for (int i = 0; i < 500'000; ++i) name += "\u00e9";
    auto session = connect(server.host(), server.port());
    ASSERT_TRUE(session) << session.error();
    ASSERT_FALSE(login(*session, name, "wrong"));

    std::string shown;
    for (int i = 0; i < 64; ++i) shown += "\u00e9";
    const std::string log = server.log_text();
    EXPECT_NE(log.find(" login user=" + shown + "\u2026(1000000 bytes) error: wrong user or password\n"),
              std::string::npos)
        << log.substr(0, 2000);
    EXPECT_LT(log.size(), 4096u);
}

}  // namespace
}  // namespace pelter
