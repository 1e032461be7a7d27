// Which value each setting takes: option, environment, target, built-in
// default; and where the password comes from.
#include "setting_precedence.hpp"

#include "environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace pelter {
namespace {

struct Case {
    std::optional<std::string> option;
    std::optional<std::string> environment;
    std::optional<std::string> target;
    std::string expected;
};

// One table serves server, port and user alike: each row is one source present or absent.
const std::vector<Case> CASES = {
    {"1", "2", "3", "1"},
    {std::nullopt, "2", "3", "2"},
    {std::nullopt, std::nullopt, "3", "3"},
    {"1", std::nullopt, "3", "1"},
    {"1", "2", std::nullopt, "1"},
};

TEST(SettingPrecedence, OptionThenEnvironmentThenTargetThenDefault) {
    for (const Case& c : CASES) {
        // Fresh objects for each row, so that a source absent from the row holds no value from the
        // row before.
        Arguments args;
        EnvironmentSettings environment;
        Target target;
        if (c.option) {
            args.server = "10.0.0." + *c.option;
            args.port = static_cast<std::uint16_t>(1000 + std::stoi(*c.option));
            args.user = "user" + *c.option;
        }
        if (c.environment) {
            environment.server = "10.0.0." + *c.environment;
            // The environment holds the port as text, while option and target hold a number, so
            // this row value also goes through the parsing in choose_settings.
            environment.port = std::to_string(1000 + std::stoi(*c.environment));
            environment.user = "user" + *c.environment;
        }
        if (c.target) {
            target.server = "10.0.0." + *c.target;
            target.port = static_cast<std::uint16_t>(1000 + std::stoi(*c.target));
            target.user = "user" + *c.target;
        }
        // A row without a target still passes an empty Target; the null pointer is covered by the
        // next test.
        auto chosen = choose_settings(args, environment, &target);
        ASSERT_TRUE(chosen) << chosen.error();
        EXPECT_EQ(chosen->server, "10.0.0." + c.expected);
        EXPECT_EQ(chosen->port, 1000 + std::stoi(c.expected));
        EXPECT_EQ(chosen->user, "user" + c.expected);
    }
}

TEST(SettingPrecedence, BuiltInDefaultsWithoutAnySource) {
    // No target at all and a target with nothing set must give the same defaults. The casts give
    // both list elements one type, which the loop needs to deduce the list.
    for (const Target* target : {static_cast<const Target*>(nullptr), static_cast<const Target*>(new Target{})}) {
        auto chosen = choose_settings(Arguments{}, EnvironmentSettings{}, target);
        ASSERT_TRUE(chosen);
        EXPECT_EQ(chosen->server, "127.0.0.1");
        EXPECT_EQ(chosen->port, 11024);
        EXPECT_EQ(chosen->user, default_user());
        EXPECT_FALSE(chosen->tls);
        EXPECT_EQ(chosen->ca_file, std::nullopt);
        // Deleting the null pointer of the first pass does nothing.
        delete target;
    }
}

TEST(SettingPrecedence, TlsSkinAndFolder) {
    Target target;
    target.tls = true;
    target.ca_file = "/target/ca.pem";
    target.skin = "target-skin";
    target.folder = "/target/folder";
    auto from_target = choose_settings(Arguments{}, EnvironmentSettings{}, &target);
    ASSERT_TRUE(from_target);
    EXPECT_TRUE(from_target->tls);
    EXPECT_EQ(from_target->ca_file, "/target/ca.pem");
    EXPECT_EQ(from_target->skin, "target-skin");
    EXPECT_EQ(from_target->folder, "/target/folder");

    // The same filled target is passed again, so the options have to win over real values, not
    // merely fill gaps.
    Arguments args;
    // Operands count by position: the first is the skin, the second the folder.
    args.operands = {"operand-skin", "/operand/folder"};
    args.ca_file = "/option/ca.pem";
    auto from_options = choose_settings(args, EnvironmentSettings{}, &target);
    ASSERT_TRUE(from_options);
    EXPECT_EQ(from_options->ca_file, "/option/ca.pem");
    EXPECT_EQ(from_options->skin, "operand-skin");
    EXPECT_EQ(from_options->folder, "/operand/folder");
}

TEST(SettingPrecedence, AnEnvironmentPortThatIsNoPortIsAnError) {
    auto chosen = choose_settings(Arguments{}, EnvironmentSettings{.server = std::nullopt, .port = "eleven", .user = std::nullopt}, nullptr);
    ASSERT_FALSE(chosen);
    // The message has to name the variable, since the port could as well have come from the
    // command line or the target.
    EXPECT_EQ(chosen.error(), "QVS_PORT: port must be a number");
}

TEST(SettingPrecedence, PasswordFromOptionThenEnvironmentThenTarget) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("pelter-password-order-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Both files end with a newline that the expected passwords lack, so reading a password file
    // must drop it.
    std::ofstream(dir / "option") << "from-option\n";
    std::ofstream(dir / "target") << "from-target\n";
    ::setenv("PELTER_TEST_TARGET_PASSWORD", "from-variable", 1);
    ::unsetenv("PELTER_TEST_UNSET_PASSWORD");

    // Each of these settings names a single password source of the target, so the password
    // returned shows which one was used.
    ChosenSettings with_file;
    with_file.password_file = (dir / "target").string();
    ChosenSettings with_variable;
    with_variable.password_env = "PELTER_TEST_TARGET_PASSWORD";
    // This variable is explicitly unset above: a target that names a missing variable must give an
    // error, not be passed over.
    ChosenSettings with_unset;
    with_unset.password_env = "PELTER_TEST_UNSET_PASSWORD";
    Arguments option;
    option.password_file = (dir / "option").string();
    const std::optional<std::string> none;
    const std::optional<std::string> environment = "from-environment";

    // Each call takes away the strongest source of the one before: first the option's file, then
    // the environment's password.
    EXPECT_EQ(obtain_chosen_password(option, environment, with_file), "from-option");
    EXPECT_EQ(obtain_chosen_password(Arguments{}, environment, with_file), "from-environment");
    // An environment password that is set but empty counts as not given, so the target's file is
    // used.
    EXPECT_EQ(obtain_chosen_password(Arguments{}, std::string(), with_file), "from-target");
    EXPECT_EQ(obtain_chosen_password(Arguments{}, none, with_variable), "from-variable");
    EXPECT_EQ(obtain_chosen_password(Arguments{}, none, with_unset),
              std::unexpected(std::string("password-env: PELTER_TEST_UNSET_PASSWORD is not set")));
    ::unsetenv("PELTER_TEST_TARGET_PASSWORD");
    // The checks above are EXPECT, so a failing one still reaches this cleanup; an ASSERT would
    // return early and leave the folder and the variable behind.
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pelter
