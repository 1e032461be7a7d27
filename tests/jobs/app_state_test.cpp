// The initial window state and the environment variables it reads.
#include "apps/pelter-gui/state/app_state.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace pelter {
namespace {

// A nullopt removes the variable, while an empty string sets it to empty; the cases below expect
// different users for the two. The last argument of setenv lets a new value replace one that is
// already there.
void set_environment(const char* name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

TEST(InitialApp, FormDefaultsAndEmptyResults) {
    // Both variables go first, since values inherited from the shell that runs the tests would
    // otherwise end up in the form.
    set_environment("QVS_USER", std::nullopt);
    set_environment("QVS_PASSWORD", std::nullopt);
    const PelterApp app = make_initial_app();
    EXPECT_EQ(app.server, "127.0.0.1");
    EXPECT_EQ(app.port, "11024");
    EXPECT_EQ(app.user, "postmaster@" PELTER_MAIL_DOMAIN);
    EXPECT_EQ(app.password, "");
    EXPECT_EQ(app.skin_name, "");
    EXPECT_EQ(app.source_dir, "");
    EXPECT_TRUE(app.log.empty());
    EXPECT_FALSE(app.status);
    EXPECT_TRUE(app.skins.empty());
    EXPECT_TRUE(app.files.empty());
    EXPECT_FALSE(app.viewed_file);
    EXPECT_FALSE(app.defaults);
    EXPECT_FALSE(app.deploy_rx);
    EXPECT_FALSE(app.browse_rx);
    EXPECT_FALSE(app.deploy_busy);
    EXPECT_FALSE(app.browse_busy);
    EXPECT_EQ(app.progress_index, 0u);
    EXPECT_EQ(app.progress_total, 0u);
    EXPECT_EQ(default_user(), "postmaster@" PELTER_MAIL_DOMAIN);
}

TEST(InitialApp, UserAndPasswordFromTheEnvironment) {
    struct Case {
        std::optional<std::string> user_variable;
        std::optional<std::string> password_variable;
        std::string user;
        std::string password;
    };
    const std::string fallback = default_user();
    // The last row fails as UTF-8 in two ways: 0xff never occurs in it, and 0xc3 opens a two-byte
    // character whose second byte is absent. Spaces around a value are kept.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, fallback, ""},
        {"", "", "", ""},  // set but empty is not unset
        {"admin@example.org", "s3cret", "admin@example.org", "s3cret"},
        {" J\xc3\xb6rg ", " pw ", " J\xc3\xb6rg ", " pw "},
        {"bad\xff", "bad\xc3", fallback, ""},  // not valid text: as if unset
    };
    for (const Case& c : cases) {
        // Both are set anew for each row, because the environment belongs to the whole process and
        // would carry one row's values into the next.
        set_environment("QVS_USER", c.user_variable);
        set_environment("QVS_PASSWORD", c.password_variable);
        const PelterApp app = make_initial_app();
        EXPECT_EQ(app.user, c.user);
        EXPECT_EQ(app.password, c.password);
        // This also holds for the row whose password is rejected: the variable is removed even
        // when its value is not used.
        EXPECT_EQ(std::getenv("QVS_PASSWORD"), nullptr) << "left in the environment";
    }
}

}  // namespace
}  // namespace pelter
