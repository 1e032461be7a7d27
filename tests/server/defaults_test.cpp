// The server-wide and per-domain default skins, read back through load_defaults.
#include "support/devserver.hpp"

#include "pelter/skins.hpp"

#include "support/error_values.hpp"

#include <gtest/gtest.h>

namespace pelter {
namespace {

using test::DevServer;
using test::DevServerOptions;

// A failed reading is reported here without stopping the test, and an empty DefaultSkins goes
// back, so the caller's comparison then fails as well instead of touching a missing value.
DefaultSkins defaults_of(const DevServer& server) {
    auto defaults = load_defaults(server.host(), server.port(), server.user(), server.password());
    EXPECT_TRUE(defaults) << defaults.error();
    return defaults.value_or(DefaultSkins{});
}

class Defaults : public ::testing::TestWithParam<bool> {};

TEST_P(Defaults, SetDefaultsAreReportedByTheNextReading) {
    DevServerOptions options;
    options.domains = {"example.org", "example.com"};
    options.chatter = GetParam();
    DevServer server = DevServer::start(options);

    // The options name example.org first, yet example.com is expected first: the reading's order
    // is not that of the options. A domain without a default is still listed, with nullopt.
    EXPECT_EQ(defaults_of(server),
              (DefaultSkins{std::nullopt, {}, {{"example.com", std::nullopt}, {"example.org", std::nullopt}}}));

    Session session = test::open_session(server);
    ASSERT_TRUE(create_skin(session, "Blue"));
    ASSERT_TRUE(create_skin(session, "Dark Red"));
    ASSERT_TRUE(set_default_skin(session, std::nullopt, "Blue"));
    ASSERT_TRUE(set_default_skin(session, "example.org", "Dark Red"));
    EXPECT_EQ(
        defaults_of(server),
        (DefaultSkins{"Blue", {"Blue", "Dark Red"}, {{"example.com", std::nullopt}, {"example.org", "Dark Red"}}}));

    // The second round replaces the server default and leaves example.org alone, so its "Dark Red"
    // from the first round must survive both calls.
    ASSERT_TRUE(set_default_skin(session, std::nullopt, "Dark Red"));
    ASSERT_TRUE(set_default_skin(session, "example.com", "Blue"));
    EXPECT_EQ(defaults_of(server),
              (DefaultSkins{"Dark Red", {"Blue", "Dark Red"}, {{"example.com", "Blue"}, {"example.org", "Dark Red"}}}));
}

// Bool() runs each test with false and with true; the lambda turns these into the name endings
// Quiet and WithChatter.
INSTANTIATE_TEST_SUITE_P(Chatter, Defaults, ::testing::Bool(),
                         [](const auto& test) { return test.param ? "WithChatter" : "Quiet"; });

TEST(DevServerDefaults, UnknownSkinOrDomainIsRefusedAndChangesNothing) {
    DevServerOptions options;
    options.domains = {"example.com"};
    DevServer server = DevServer::start(options);
    Session session = test::open_session(server);
    ASSERT_TRUE(create_skin(session, "Blue"));
    ASSERT_TRUE(set_default_skin(session, std::nullopt, "Blue"));
    ASSERT_TRUE(set_default_skin(session, "example.com", "Blue"));

    // Each case has one thing wrong: "Missing" goes with a valid domain or none, and the unknown
    // domain goes with the existing skin "Blue".
    const struct {
        std::optional<std::string> domain;
        std::string skin;
        std::string error;
    } cases[] = {
        {std::nullopt, "Missing", "server error: unknown skin"},
        {"example.com", "Missing", "server error: unknown skin"},
        {"nowhere.example", "Blue", "server error: unknown domain"},
        {std::nullopt, "", "server error: empty skin name"},
    };
    for (const auto& c : cases) {
        auto result = set_default_skin(session, c.domain, c.skin);
        ASSERT_FALSE(result) << c.skin;
        EXPECT_EQ(error_text(result.error()), c.error);
    }
    // Checked once after the four refusals: both defaults must still be the "Blue" set before the
    // loop.
    EXPECT_EQ(defaults_of(server), (DefaultSkins{"Blue", {"Blue"}, {{"example.com", "Blue"}}}));
}

TEST(DevServerDefaults, WithoutDomainsTheListIsEmpty) {
    DevServer server = DevServer::start();
    const DefaultSkins defaults = defaults_of(server);
    EXPECT_FALSE(defaults.server_default);
    EXPECT_TRUE(defaults.domains.empty());
}

}  // namespace
}  // namespace pelter
