// Which value each setting takes: option, target, environment, built-in
// default (without a target: option, environment, default); and where the
// password comes from.
#include "config/setting_precedence.hpp"

#include "config/defaults.hpp"
#include "config/password_sources.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace pelter {
namespace {

// For the sources that come before the operator: asking them fails the case.
const PasswordAsking NEVER_ASKED{.prompt = []() -> std::expected<std::string, std::string> {
                                     // ADD_FAILURE marks the test as failed but does not end the
                                     // call, so the lambda still has to return something; the
                                     // error it gives matches none of the expected passwords.
                                     ADD_FAILURE() << "the operator was asked";
                                     return std::unexpected(std::string("asked"));
                                 },
                                 .warn = [](std::string_view warning) { ADD_FAILURE() << warning; }};

struct Case {
    std::optional<std::string> option;
    std::optional<std::string> environment;
    std::optional<std::string> target;
    std::string expected;
    bool told = false;  // the environment's value is set aside for the target's, with a note
};

// One table serves server, port and user alike: each row is one source present or absent.
const std::vector<Case> CASES = {
    {"1", "2", "3", "1"},          {std::nullopt, "2", "3", "3", true}, {std::nullopt, std::nullopt, "3", "3"},
    {"1", std::nullopt, "3", "1"}, {"1", "2", std::nullopt, "1"},       {std::nullopt, "2", std::nullopt, "2"},
};

TEST(SettingPrecedence, OptionThenTargetThenEnvironmentThenDefault) {
    // Fresh settings are made for each row, so a source the row leaves out stays unset and nothing
    // carries over from the row before.
    for (const Case& c : CASES) {
        Overrides line;
        EnvironmentSettings environment;
        Target target;
        if (c.option) {
            line.server = "10.0.0." + *c.option;
            // std::stoi gives an int, hence the cast to the 16-bit port; the table's digits keep
            // it between 1001 and 1003.
            line.port = static_cast<std::uint16_t>(1000 + std::stoi(*c.option));
            line.user = "user" + *c.option;
        }
        if (c.environment) {
            environment.server = "10.0.0." + *c.environment;
            // The environment's port is text, as a variable holds it, while the option's and the
            // target's are numbers. choose_settings has to turn it into a number, so the rows won
            // by "2" also cover that step.
            environment.port = std::to_string(1000 + std::stoi(*c.environment));
            environment.user = "user" + *c.environment;
        }
        if (c.target) {
            target.server = "10.0.0." + *c.target;
            target.port = static_cast<std::uint16_t>(1000 + std::stoi(*c.target));
            target.user = "user" + *c.target;
        }
        auto chosen = choose_settings(line, environment, &target);
        ASSERT_TRUE(chosen) << chosen.error();
        EXPECT_EQ(chosen->server, "10.0.0." + c.expected);
        EXPECT_EQ(chosen->port, 1000 + std::stoi(c.expected));
        EXPECT_EQ(chosen->user, "user" + c.expected);
        // The order counts, since the vectors are compared element by element: server, port, user.
        // QVS_PASSWORD is not among them, though the target has a user of its own, because
        // environment.password is left false here.
        const std::vector<IgnoredVariable> told = {
            {"QVS_SERVER", "server"}, {"QVS_PORT", "port"}, {"QVS_USER", "user"}};
        // A note is due only when the target's value is what displaced the variable. The first row
        // has all three sources, but the option wins there, so it expects an empty list.
        EXPECT_EQ(chosen->ignored, c.told ? told : std::vector<IgnoredVariable>{});
    }
}

// Without a target the environment comes right after the option, as it always did.
TEST(SettingPrecedence, WithoutATargetTheEnvironmentFillsIn) {
    const EnvironmentSettings environment{.server = "10.0.0.2", .port = "1002", .user = "user2", .password = true};
    auto chosen = choose_settings(Overrides{}, environment, nullptr);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->server, "10.0.0.2");
    EXPECT_EQ(chosen->port, 1002);
    EXPECT_EQ(chosen->user, "user2");
    // Nothing here names an account of its own, so the environment's password goes along with its
    // user.
    EXPECT_TRUE(chosen->takes_environment_password);
    EXPECT_TRUE(chosen->ignored.empty());
}

// The account is one piece: a target with a user or a password source of its
// own takes neither the environment's user nor its password.
TEST(SettingPrecedence, ATargetWithAnAccountOfItsOwnTakesNoneFromTheEnvironment) {
    // `told` pairs each variable set aside with the target's key that caused it, in the order
    // choose_settings must report them.
    struct AccountCase {
        std::optional<std::string> user;
        std::optional<std::string> password_file;
        std::optional<std::string> password_env;
        std::string expected_user;
        bool takes_environment_password;
        std::vector<IgnoredVariable> told;
    };
    // The third row has a password file but no user: the result is default_user(), not "from-env",
    // since half of the environment's account must not be joined to the target's password. In the
    // last row both keys are present, and QVS_PASSWORD is then put down to password-env rather
    // than to user; with a user alone, as in the second row, user is the reason for both
    // variables.
    const std::vector<AccountCase> cases = {
        {std::nullopt, std::nullopt, std::nullopt, "from-env", true, {}},
        {"own", std::nullopt, std::nullopt, "own", false, {{"QVS_USER", "user"}, {"QVS_PASSWORD", "user"}}},
        {std::nullopt,
         "/own.password",
         std::nullopt,
         default_user(),
         false,
         {{"QVS_USER", "password-file"}, {"QVS_PASSWORD", "password-file"}}},
        {"own", std::nullopt, "OWN_PASSWORD", "own", false, {{"QVS_USER", "user"}, {"QVS_PASSWORD", "password-env"}}},
    };
    // One environment serves all rows, with a user and a password present, so every difference in
    // the results comes from the target.
    const EnvironmentSettings environment{
        .server = std::nullopt, .port = std::nullopt, .user = "from-env", .password = true};
    for (const AccountCase& c : cases) {
        Target target;
        target.user = c.user;
        target.password_file = c.password_file;
        target.password_env = c.password_env;
        auto chosen = choose_settings(Overrides{}, environment, &target);
        ASSERT_TRUE(chosen);
        EXPECT_EQ(chosen->user, c.expected_user);
        EXPECT_EQ(chosen->takes_environment_password, c.takes_environment_password);
        EXPECT_EQ(chosen->ignored, c.told);
    }
}

TEST(SettingPrecedence, BuiltInDefaultsWithoutAnySource) {
    const Target empty;
    // The cast is needed because a braced list in a range-for must have elements of one type, and
    // nullptr and &empty differ. Both passes expect the same values: a target that sets nothing
    // must act like no target at all.
    for (const Target* target : {static_cast<const Target*>(nullptr), &empty}) {
        auto chosen = choose_settings(Overrides{}, EnvironmentSettings{}, target);
        ASSERT_TRUE(chosen);
        EXPECT_EQ(chosen->server, "127.0.0.1");
        EXPECT_EQ(chosen->port, 11024);
        EXPECT_EQ(chosen->user, default_user());
        EXPECT_FALSE(chosen->tls);
        EXPECT_EQ(chosen->ca_file, std::nullopt);
    }
}

// The same target is used twice: first alone, so its values come through, then under typed
// operands and an option, which must win over it one by one.
TEST(SettingPrecedence, TlsSkinAndFolder) {
    Target target;
    target.tls = true;
    target.ca_file = "/target/ca.pem";
    target.skin = "target-skin";
    target.folder = "/target/folder";
    auto from_target = choose_settings(Overrides{}, EnvironmentSettings{}, &target);
    ASSERT_TRUE(from_target);
    EXPECT_TRUE(from_target->tls);
    EXPECT_EQ(from_target->ca_file, "/target/ca.pem");
    EXPECT_EQ(from_target->skin, "target-skin");
    EXPECT_EQ(from_target->folder, "/target/folder");

    // The target still has its own skin, folder and CA file when these are set, so the checks
    // below show real displacement and not just the filling of empty settings.
    Overrides line;
    line.skin = "operand-skin";
    line.folder = "/operand/folder";
    line.ca_file = "/option/ca.pem";
    auto from_options = choose_settings(line, EnvironmentSettings{}, &target);
    ASSERT_TRUE(from_options);
    EXPECT_EQ(from_options->ca_file, "/option/ca.pem");
    EXPECT_EQ(from_options->skin, "operand-skin");
    EXPECT_EQ(from_options->folder, "/operand/folder");
}

// A variable with a bad value stops the choice; it is not skipped in favour of the default port.
// The error begins with the variable's name, so the user knows where the bad value came from.
TEST(SettingPrecedence, AnEnvironmentPortThatIsNoPortIsAnError) {
    auto chosen = choose_settings(
        Overrides{},
        EnvironmentSettings{.server = std::nullopt, .port = "eleven", .user = std::nullopt, .password = false},
        nullptr);
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error(), "QVS_PORT: port must be a number");
}

TEST(SettingPrecedence, OneNotePerVariableNamesEveryTargetThatSetItAside) {
    // The input is grouped by target and the notes by variable: QVS_PORT was set aside by alpha
    // and bravo, so it gives one note with both names and the plural "targets ... name their own",
    // while QVS_PASSWORD has alpha only and takes the singular. Charlie set nothing aside and is
    // not mentioned.
    const std::vector<TargetIgnored> ignored = {
        {"alpha", {{"QVS_PORT", "port"}, {"QVS_PASSWORD", "password-file"}}},
        {"bravo", {{"QVS_PORT", "port"}}},
        {"charlie", {}},
    };
    EXPECT_EQ(ignored_variable_notes(ignored),
              (std::vector<std::string>{"note: QVS_PORT is ignored: targets 'alpha', 'bravo' name their own port",
                                        "note: QVS_PASSWORD is ignored: target 'alpha' names its own password-file"}));
    // A target with an empty list must not produce a note without a variable.
    EXPECT_TRUE(ignored_variable_notes({{"charlie", {}}}).empty());
}

TEST(SettingPrecedence, PasswordFromOptionThenTargetThenEnvironment) {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's files.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("pelter-password-order-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // anything reads it.
    std::ofstream(dir / "option") << "from-option\n";
    std::ofstream(dir / "target") << "from-target\n";
    // Only the owner may read it: a file open to others draws a warning, and the `warn` of
    // NEVER_ASKED fails the test.
    std::filesystem::permissions(dir / "option",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::permissions(dir / "target",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ::setenv("PELTER_TEST_TARGET_PASSWORD", "from-variable", 1);
    ::unsetenv("PELTER_TEST_UNSET_PASSWORD");
    ::setenv("PELTER_TEST_CONTROL_PASSWORD", "a\tb", 1);

    // Each of these targets names a single password source, so a result can be traced to that
    // source alone.
    Target with_file;
    with_file.password_file = (dir / "target").string();
    Target with_variable;
    with_variable.password_env = "PELTER_TEST_TARGET_PASSWORD";
    Target with_unset;
    with_unset.password_env = "PELTER_TEST_UNSET_PASSWORD";
    Target with_control;
    with_control.password_env = "PELTER_TEST_CONTROL_PASSWORD";
    Overrides option;
    option.password_file = (dir / "option").string();
    // This value is offered in every call below. Where the result is something else, the
    // environment was passed over, not missing.
    const std::optional<std::string> environment = "from-environment";
    // Runs both stages as one: choose_settings picks the source, then obtain_chosen_password reads
    // it. The flag is true to agree with the `environment` text handed to the second stage.
    const auto password = [&](const Overrides& line, const Target* target) {
        auto chosen = choose_settings(
            line,
            EnvironmentSettings{.server = std::nullopt, .port = std::nullopt, .user = std::nullopt, .password = true},
            target);
        EXPECT_TRUE(chosen);
        return obtain_chosen_password(*chosen, environment, NEVER_ASKED);
    };

    EXPECT_EQ(password(option, &with_file), "from-option");
    // The sources differ in kind here, a file against a variable: the option wins over whatever
    // source the target names.
    EXPECT_EQ(password(option, &with_variable), "from-option");
    EXPECT_EQ(password(Overrides{}, &with_file), "from-target");
    EXPECT_EQ(password(Overrides{}, &with_variable), "from-variable");
    EXPECT_EQ(password(Overrides{}, nullptr), "from-environment");
    // A variable the target names but that is not set is an error. Falling back to
    // "from-environment" or to the prompt could send the password of another account.
    EXPECT_EQ(password(Overrides{}, &with_unset),
              std::unexpected(std::string("password-env: PELTER_TEST_UNSET_PASSWORD is not set")));
    // The check covers this source too, and the message names the variable but does not show the
    // value.
    EXPECT_EQ(password(Overrides{}, &with_control),
              std::unexpected(std::string("the password from password-env PELTER_TEST_CONTROL_PASSWORD holds a "
                                          "control character (such as NUL or a line end): refused")));
    ::unsetenv("PELTER_TEST_TARGET_PASSWORD");
    ::unsetenv("PELTER_TEST_CONTROL_PASSWORD");
    std::filesystem::remove_all(dir);
}

TEST(SettingPrecedence, ControlCharactersAreRefused) {
    // The first text is given its length, 3, because a string_view made from the bare literal
    // would end at the NUL and hold only "a". The last one ends in the two UTF-8 bytes of U+0085,
    // a control character beyond ASCII, so looking for bytes below 0x20 and 0x7f would miss it.
    for (const std::string_view text :
         {std::string_view("a\0b", 3), std::string_view("a\nb"), std::string_view("\x1b[2J"),
          std::string_view("tab\there"), std::string_view("del\x7f"), std::string_view("c1\xc2\x85")}) {
        EXPECT_EQ(refuse_control_characters(text, "the user"),
                  "the user holds a control character (such as NUL or a line end): refused")
            << ::testing::PrintToString(std::string(text));
    }
    // The no-break space, U+00A0, starts with the same byte, 0xc2, as the refused U+0085, so the
    // second byte has to decide. The empty text passes as well: this check is about characters,
    // and a missing value is refused elsewhere.
    for (const std::string_view text : {"plain", "p\xc3\xa4ss w\xc3\xb6rd!", "\xc2\xa0nbsp", ""})
        EXPECT_EQ(refuse_control_characters(text, "the user"), std::nullopt) << text;
}

}  // namespace
}  // namespace pelter
