// The password's sources in their order, with the operator asked last and
// only then, and the checks every password passes.
#include "config/password_sources.hpp"
#include "config/setting_precedence.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace pelter {
namespace {

using test::TempDir;

// Records what the operator was asked and warned of; answers `typed`.
struct Operator {
    // A row can put std::unexpected here instead of a text, and the prompt then fails with that
    // error, as in the "no terminal" row.
    std::expected<std::string, std::string> typed = "typed";
    int asked = 0;
    std::vector<std::string> warnings;
    // Both callbacks hold a pointer to this Operator, so it must outlive the PasswordAsking made
    // from it and must not be copied or moved in between; the tests keep it as a local across the
    // whole call.
    PasswordAsking asking() {
        return {.prompt =
                    [this] {
                        // Counted before the answer is given, so a prompt that fails still counts:
                        // the "no terminal" row expects 1.
                        ++asked;
                        return typed;
                    },
                .warn = [this](std::string_view warning) { warnings.emplace_back(warning); }};
    }
};

TEST(PasswordSources, TheFileThenTheEnvironmentThenTheOperator) {
    TempDir dir;
    // Two lines with a CRLF after the first: the expected "from-file" shows that only the first
    // line is taken and that the carriage return goes with the line end.
    const auto file = dir.write("password", "from-file\r\nsecond line\n").string();
    ::chmod(file.c_str(), 0600);
    // Only a line end, so the password read from it is empty. The row using it expects an error
    // and no question: a file that was named ends the search, even when it gives nothing.
    const auto empty_file = dir.write("empty", "\n").string();
    ::chmod(empty_file.c_str(), 0600);
    struct Case {
        std::optional<std::string> file;
        std::optional<std::string> environment;
        std::expected<std::string, std::string> typed;
        std::expected<std::string, std::string> expected;
        int asked;
    };
    // An empty environment value counts as no value, so the operator is asked (the row with ""
    // expects 1), while an empty file or an empty answer is "password is required". The refusals
    // name the source the text came from.
    const std::vector<Case> cases = {
        {file, "from-environment", "typed", "from-file", 0},
        {std::nullopt, "from-environment", "typed", "from-environment", 0},
        {std::nullopt, "", "typed", "typed", 1},
        {std::nullopt, std::nullopt, "typed", "typed", 1},
        {empty_file, "from-environment", "typed", std::unexpected(std::string("password is required")), 0},
        {std::nullopt, std::nullopt, "", std::unexpected(std::string("password is required")), 1},
        {std::nullopt, std::nullopt, std::unexpected(std::string("no terminal")),
         std::unexpected(std::string("no terminal")), 1},
        {std::nullopt, "a\nb", "typed",
         std::unexpected(std::string(
             "the password from QVS_PASSWORD holds a control character (such as NUL or a line end): refused")),
         0},
        {std::nullopt, std::nullopt, "tab\there",
         std::unexpected(std::string(
             "the password from the prompt holds a control character (such as NUL or a line end): refused")),
         1},
        {dir.path().string() + "/missing", std::nullopt, "typed",
         std::unexpected("password file " + dir.path().string() + "/missing: No such file or directory (os error 2)"),
         0},
    };
    for (const Case& c : cases) {
        Operator person;
        person.typed = c.typed;
        EXPECT_EQ(obtain_password(c.file, c.environment, person.asking()), c.expected)
            << c.file.value_or("-") << " " << c.environment.value_or("-");
        EXPECT_EQ(person.asked, c.asked);
        // The files were set to mode 0600 above, so no row has a reason to warn.
        EXPECT_TRUE(person.warnings.empty());
    }
}

TEST(PasswordSources, AFileOthersMayReadIsWarnedOfAndStillRead) {
    TempDir dir;
    const auto file = dir.write("password", "open-secret\n").string();
    ::chmod(file.c_str(), 0640);
    Operator person;
    EXPECT_EQ(obtain_password(file, std::nullopt, person.asking()), "open-secret");
    // The whole list is compared, so the warning must come exactly once, with the path and the
    // mode in octal.
    EXPECT_EQ(person.warnings, std::vector<std::string>{"warning: password file " + file +
                                                        " is open to group or others (mode 0640): chmod 600 it"});
}

// `fill` is a plain function pointer, so only lambdas without captures can be passed.
Target target(std::string name, void (*fill)(Target&)) {
    Target made;
    made.name = std::move(name);
    fill(made);
    return made;
}

// A target with a password source of its own never takes the environment's
// password, and the operator is asked only when nothing else gives one.
TEST(PasswordSources, TheChosenSourcesInTheirOrder) {
    ::setenv("PELTER_TEST_OWN_PASSWORD", "from-variable", 1);
    struct Case {
        Target target;
        std::expected<std::string, std::string> expected;
        int asked;
    };
    // In the last row the target's own user sets the environment's password aside, and the target
    // names no password source, so only the prompt is left.
    const std::vector<Case> cases = {
        {target("plain", [](Target&) {}), "from-environment", 0},
        {target("variable", [](Target& t) { t.password_env = "PELTER_TEST_OWN_PASSWORD"; }), "from-variable", 0},
        {target("own-user", [](Target& t) { t.user = "admin"; }), "typed", 1},
    };
    for (const Case& c : cases) {
        EnvironmentSettings environment;
        // This flag only says that the environment has a password; its text is passed separately
        // to obtain_chosen_password below.
        environment.password = true;
        auto chosen = choose_settings({}, environment, &c.target);
        ASSERT_TRUE(chosen) << chosen.error();
        Operator person;
        EXPECT_EQ(obtain_chosen_password(*chosen, "from-environment", person.asking()), c.expected) << c.target.name;
        EXPECT_EQ(person.asked, c.asked) << c.target.name;
    }
    ::unsetenv("PELTER_TEST_OWN_PASSWORD");
}

}  // namespace
}  // namespace pelter
