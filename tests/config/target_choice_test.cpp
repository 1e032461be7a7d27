// The choice of a command's targets and settings, as both programs make it:
// which targets a selection names, what each must give, what is told.
#include "config/target_choice.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelter {
namespace {

using test::TempDir;

// Staging comes before production here, and the tests rely on that order, both for a selection of
// all targets and for the "(defined: ...)" list in the error.
constexpr std::string_view TWO_TARGETS = R"(
[targets.staging]
server = "staging.example.com"
port = 4000
skin = "corporate"
folder = "site"

[targets.production]
server = "www.example.com"
user = "admin@example.com"
password-env = "PRODUCTION_PASSWORD"
)";

struct Notes {
    // Owns copies of the notes, since the string_view a sink is given need not stay valid after
    // the call.
    std::vector<std::string> lines;
    // The sink points back to this object, so the Notes must stay in place for as long as the sink
    // may be called.
    NoteSink sink() {
        return [this](std::string_view line) { lines.emplace_back(line); };
    }
};

Target target(std::string name, void (*fill)(Target&)) {
    Target made;
    made.name = std::move(name);
    fill(made);
    return made;
}

// Keeps the order of the targets, since the order is part of what the cases compare.
std::vector<std::string> names_of(const std::vector<Target>& targets) {
    std::vector<std::string> names;
    for (const Target& target : targets) names.push_back(target.name);
    return names;
}

TEST(TargetChoice, ASelectionGivesItsTargetsInItsOrder) {
    TempDir home;
    // The name matters: the rows that do not name the file rely on pelter.toml being found in the
    // current folder.
    const auto file = home.write("pelter.toml", TWO_TARGETS).string();
    struct Case {
        TargetSelection selection;
        bool named_file;  // --config FILE, else found in the current folder
        std::expected<std::vector<std::string>, std::string> expected;
        std::vector<std::string> notes;
    };
    const std::string found_note = "note: targets from " + file;
    // A selection is its names and then the flag for all targets. Names given as production,
    // staging come back in that order, though the file has them the other way round; with the flag
    // set, the file's order is used. Only the row that leaves the file to be found expects a note,
    // since a user who named the file knows which one is read.
    const std::vector<Case> cases = {
        {{{"production", "staging"}, false}, true, std::vector<std::string>{"production", "staging"}, {}},
        {{{"staging"}, false}, false, std::vector<std::string>{"staging"}, {found_note}},
        {{{}, true}, true, std::vector<std::string>{"staging", "production"}, {}},
        {{{"stagign"}, false},
         true,
         std::unexpected(file + ": no target named 'stagign'; did you mean 'staging'? (defined: staging, production)"),
         {}},
    };
    for (const Case& c : cases) {
        Notes notes;
        // The XDG folder and the home folder are left out, so a targets file of the person running
        // the tests cannot be found and change the results.
        const TargetsLookup lookup{.config = c.named_file ? std::optional(file) : std::nullopt,
                                   .current_dir = home.path(),
                                   .xdg_config_home = std::nullopt,
                                   .home = std::nullopt};
        auto targets = wanted_targets(c.selection, lookup, notes.sink());
        // Reduces the result to names or the error, the same type as `expected`, so one comparison
        // serves rows that succeed and rows that fail.
        const auto got = targets ? std::expected<std::vector<std::string>, std::string>(names_of(*targets))
                                 : std::unexpected(targets.error());
        EXPECT_EQ(got, c.expected) << ::testing::PrintToString(c.selection.names);
        EXPECT_EQ(notes.lines, c.notes);
    }
}

TEST(TargetChoice, NoSelectionReadsNoFileAndAMissingOneIsAnError) {
    TempDir empty;
    Notes notes;
    const TargetsLookup nowhere{
        .config = std::nullopt, .current_dir = empty.path(), .xdg_config_home = std::nullopt, .home = std::nullopt};
    // An empty selection without the flag asks for no target, so it succeeds with an empty list
    // even though no file can be found.
    auto none = wanted_targets({}, nowhere, notes.sink());
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());
    // The same lookup now fails, because a name was given and there is nowhere to look it up.
    auto missing = wanted_targets({.names = {"staging"}, .all = false}, nowhere, notes.sink());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("no targets file: give --config FILE")) << missing.error();
    empty.write("pelter.toml", "");
    // The file now exists but is empty. Asking for all targets is then an error, so a command
    // cannot seem to succeed without having done anything.
    auto no_targets = wanted_targets({.names = {}, .all = true}, nowhere, notes.sink());
    EXPECT_EQ(no_targets, std::unexpected((empty.path() / "pelter.toml").string() + ": no targets"));
    EXPECT_TRUE(notes.lines.empty() || notes.lines.back().starts_with("note: targets from "));
}

TEST(TargetChoice, WhatEachTargetMustGiveIsCheckedBeforeAnyPassword) {
    TempDir home;
    const auto folder = home.make_dir("site").string();
    const auto plain_file = home.write("file.txt", "x").string();
    // Has all that a command can ask for; the targets copied from it below each differ in one
    // point besides the name, so that point alone explains the outcome.
    Target complete;
    complete.name = "complete";
    complete.skin = "corporate";
    complete.folder = folder;
    Target skin_only;
    skin_only.name = "skin-only";
    skin_only.skin = "corporate";
    Target to_a_file;
    to_a_file.name = "to-a-file";
    to_a_file.skin = "corporate";
    to_a_file.folder = plain_file;
    Target new_folder = complete;
    new_folder.name = "new-folder";
    new_folder.folder = folder + "/not-yet";
    Target odd_user = complete;
    odd_user.name = "odd-user";
    odd_user.user = "admin\n";
    // `left_to_target` is how many operands were not typed and so must come from the target: 1
    // means the skin, 2 the skin and the folder. The error's wording follows it, "no skin" or "no
    // skin and folder".
    struct Case {
        Target target;
        CommandNeeds needs;
        std::optional<std::string> error;  // absent: chosen
    };
    // A target without a folder passes when the command uses none. Read needs a folder that
    // exists, while Fill accepts one that is not there yet, as with new-folder; a plain file in
    // its place is refused for both.
    const std::vector<Case> cases = {
        {complete, {.folder = FolderUse::Read, .left_to_target = 2}, std::nullopt},
        {skin_only, {.folder = FolderUse::None, .left_to_target = 1}, std::nullopt},
        {skin_only,
         {.folder = FolderUse::Read, .left_to_target = 2},
         "target 'skin-only': no skin and folder: give SKIN DIR, or skin and folder in the target"},
        {target("bare", [](Target&) {}),
         {.folder = FolderUse::None, .left_to_target = 1},
         "target 'bare': no skin: give SKIN, or skin in the target"},
        {to_a_file,
         {.folder = FolderUse::Read, .left_to_target = 2},
         "target 'to-a-file': not a directory: " + plain_file},
        {to_a_file,
         {.folder = FolderUse::Fill, .left_to_target = 2},
         "target 'to-a-file': not a directory: " + plain_file},
        {new_folder, {.folder = FolderUse::Fill, .left_to_target = 2}, std::nullopt},
        {odd_user,
         {.folder = FolderUse::Read, .left_to_target = 2},
         "target 'odd-user': the user holds a control character (such as NUL or a line end): refused"},
    };
    for (const Case& c : cases) {
        Notes notes;
        // No options and no environment are given, so the target's own values alone decide the
        // result.
        auto choices = choose_for_targets({}, {}, {c.target}, c.needs, notes.sink());
        if (c.error) {
            EXPECT_EQ(choices, std::unexpected(*c.error)) << c.target.name;
            continue;
        }
        ASSERT_TRUE(choices) << c.target.name << ": " << choices.error();
        ASSERT_EQ(choices->size(), 1u);
        EXPECT_EQ(choices->front().target, c.target.name);
        // The skin may be dereferenced here because each row that expects success has one.
        EXPECT_EQ(choices->front().chosen.skin, *c.target.skin);
    }
}

TEST(TargetChoice, OperandsGivenServeWithoutATarget) {
    TempDir home;
    Notes notes;
    Overrides typed;
    typed.skin = "blue";
    typed.folder = (home.path() / "missing").string();
    // A missing folder gets the same "not a directory" error as a file would, and without the
    // "target '...'" prefix, as no target is involved.
    auto reads = choose_for_targets(typed, {}, {}, {.folder = FolderUse::Read, .left_to_target = 0}, notes.sink());
    EXPECT_EQ(reads, std::unexpected("not a directory: " + *typed.folder));
    auto fills = choose_for_targets(typed, {}, {}, {.folder = FolderUse::Fill, .left_to_target = 0}, notes.sink());
    ASSERT_TRUE(fills) << fills.error();
    // Without any target there is still one choice to carry out; its absent name marks it as
    // coming from the operands.
    EXPECT_EQ(fills->front().target, std::nullopt);
    EXPECT_EQ(fills->front().chosen.skin, "blue");
    EXPECT_EQ(fills->front().chosen.server, DEFAULT_SERVER);
    EXPECT_EQ(fills->front().chosen.port, DEFAULT_PORT);
}

// The variables the targets set aside are told once each, naming every
// target, also when a later target fails.
TEST(TargetChoice, TheNotesComeBeforeTheFailureOfALaterTarget) {
    // All four settings are present, so whatever a target names for itself has a variable to set
    // aside.
    const EnvironmentSettings environment{.server = "10.0.0.9", .port = "99", .user = "env-user", .password = true};
    // Has no user and no password source, so it leaves the environment's account in use: the notes
    // on QVS_USER and QVS_PASSWORD name bravo alone.
    const Target alpha = target("alpha", [](Target& t) {
        t.server = "alpha.example.com";
        t.port = 4000;
        t.skin = "s";
    });
    const Target bravo = target("bravo", [](Target& t) {
        t.port = 4001;
        t.user = "own";
        t.skin = "s";
    });
    // Lacks the one operand left to it, the skin, and stands last, so the two targets before it
    // have already been handled when it fails.
    const Target broken = target("broken", [](Target&) {});
    Notes notes;
    auto choices = choose_for_targets({}, environment, {alpha, bravo, broken},
                                      {.folder = FolderUse::None, .left_to_target = 1}, notes.sink());
    EXPECT_EQ(choices, std::unexpected(std::string("target 'broken': no skin: give SKIN, or skin in the target")));
    // The notes go by variable, not by target, so QVS_PORT names both targets in one line. The
    // password's note says "user" because bravo has no password source and its user is what set
    // the variable aside.
    EXPECT_EQ(notes.lines, (std::vector<std::string>{
                               "note: QVS_SERVER is ignored: target 'alpha' names its own server",
                               "note: QVS_PORT is ignored: targets 'alpha', 'bravo' name their own port",
                               "note: QVS_USER is ignored: target 'bravo' names its own user",
                               "note: QVS_PASSWORD is ignored: target 'bravo' names its own user",
                           }));
}

TEST(TargetChoice, APasswordErrorNamesItsTarget) {
    ::unsetenv("PELTER_TEST_NO_SUCH_PASSWORD");
    // Built by hand without choose_settings, so the test covers only the reading of the password
    // and the wording of its error.
    Choice choice{.target = "production", .chosen = {}};
    choice.chosen.password_env = "PELTER_TEST_NO_SUCH_PASSWORD";
    const PasswordAsking never{.prompt = []() -> std::expected<std::string, std::string> {
                                   ADD_FAILURE() << "asked";
                                   return "typed";
                               },
                               .warn = [](std::string_view) {}};
    EXPECT_EQ(
        choice_password(choice, "from-environment", never),
        std::unexpected(std::string("target 'production': password-env: PELTER_TEST_NO_SUCH_PASSWORD is not set")));
    // With the name gone, the same failure must come back without the "target '...'" prefix.
    choice.target.reset();
    EXPECT_EQ(choice_password(choice, "from-environment", never),
              std::unexpected(std::string("password-env: PELTER_TEST_NO_SUCH_PASSWORD is not set")));
}

}  // namespace
}  // namespace pelter
