// The options as the help texts show them and as the parser takes them:
// one table makes both, so what a command's help offers it takes, and
// what no help offers it is refused with the commands it belongs to.
#include "apps/pelter/arguments.hpp"
#include "config/defaults.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <map>
#include <string>
#include <vector>

namespace pelter {
namespace {

// The commands the two cross-check tests go through; one left out of this list is not tried. The
// tests read the options and their placeholders back out of the help texts, build a command line
// for each pair of command and option with operands and a sample value that fit, and compare the
// parser's verdict with what the help promised. A last test looks for the built-in defaults in the
// help.
constexpr std::array ALL_COMMANDS = {
    CommandName::Deploy,  CommandName::Create,   CommandName::ClearCache, CommandName::Skins,    CommandName::Files,
    CommandName::Cat,     CommandName::Defaults, CommandName::SetDefault, CommandName::Pull,     CommandName::Verify,
    CommandName::Targets, CommandName::Watch,    CommandName::Publish,    CommandName::Rollback, CommandName::History,
};

// "--server ADDRESS" of each line "  --server ADDRESS   text" in `help`, up
// to the line that points at the program's options.
std::map<std::string, std::string> options_shown(const std::string& help) {
    std::map<std::string, std::string> shown;
    std::size_t start = 0;
    while (start < help.size()) {
        const std::size_t end = help.find('\n', start);
        const std::string line = help.substr(start, end - start);
        // A last line without a newline is still read: substr takes all that is left, and start is
        // then set to the end so the loop stops.
        start = end == std::string::npos ? help.size() : end + 1;
        if (line.starts_with("Global options")) break;
        // Wrapped description lines and headings do not begin with two blanks and two dashes, so
        // they are passed over.
        if (!line.starts_with("  --")) continue;
        const std::size_t name_end = line.find(' ', 2);
        const std::string name = line.substr(2, name_end - 2);
        // For "  --server ADDRESS   text" name_end is 10 and value_end 18, which leaves the 7
        // characters of ADDRESS.
        const std::size_t value_end = line.find("  ", name_end);
        shown[name] = line.substr(name_end + 1, value_end - name_end - 1);
        // An option without a value has its description after two or more blanks. Then value_end
        // equals name_end, the length wraps round to "the rest of the line", and the text taken
        // starts with a blank; it is cleared, so an empty placeholder means a plain flag.
        if (shown[name].empty() || shown[name].front() == ' ') shown[name].clear();
    }
    return shown;
}

// A value each placeholder takes.
std::string value_for(const std::string& placeholder) {
    static const std::map<std::string, std::string> values = {
        {"ADDRESS", "10.0.0.1"}, {"PORT", "4000"}, {"FILE", "file"}, {"USER", "admin"}, {"NAME", "staging"},
        {"BYTES", "64K"},        {"N", "3"},       {"MS", "200"},    {"GLOB", "*.log"}, {"D", "example.com"},
    };
    // A placeholder missing from the table makes at() throw, so a new one in the help needs a
    // sample value here.
    return values.at(placeholder);
}

// Operands that satisfy the synopsis: "s" for the skin, "d" for the rest.
std::vector<std::string> operands_of(CommandName command) {
    std::vector<std::string> operands;
    const std::string usage = usage_line(command);
    const std::string word(command_word(command));
    // Only the text after the command's word is searched, and a placeholder counts only right
    // after a blank: " SKIN DIR" gives "s" and "d", while "[DIR]" in brackets is left out. The
    // first one found becomes "s", whichever it is.
    std::string rest = usage.substr(usage.find(word) + word.size());
    for (const char* placeholder : {"SKIN", "DIR", "FILE"})
        if (rest.find(std::string(" ") + placeholder) != std::string::npos)
            operands.emplace_back(operands.empty() ? "s" : "d");
    return operands;
}

// What an option needs beside it where it belongs: an option that only
// limits another is given with it, and publish --verify takes its folder.
std::vector<std::string> partners_of(CommandName command, const std::string& option) {
    if (option == "--max-delete") return {"--delete"};
    if (option == "--verify" && command == CommandName::Publish) return {"d"};
    return {};
}

// Builds the words in the order command, operands, partners, option, value. An empty value adds no
// word, as for a flag.
std::expected<Arguments, UsageError> parse(CommandName command, const std::string& option, const std::string& value,
                                           bool with_partner = false) {
    std::vector<std::string> words{std::string(command_word(command))};
    for (const std::string& operand : operands_of(command)) words.push_back(operand);
    if (with_partner)
        for (std::string& partner : partners_of(command, option)) words.push_back(std::move(partner));
    words.push_back(option);
    if (!value.empty()) words.push_back(value);
    // The views point into words, so they are taken only once it is complete; a later push_back
    // could move the strings.
    const std::vector<std::string_view> views(words.begin(), words.end());
    return parse_arguments(views);
}

TEST(OptionTable, ACommandTakesTheOptionsItsHelpShowsAndRefusesTheOthers) {
    const std::map<std::string, std::string> program = options_shown(program_help());
    std::map<std::string, std::string> every = program;
    std::map<CommandName, std::map<std::string, std::string>> own;
    for (CommandName command : ALL_COMMANDS) {
        own[command] = options_shown(command_help(command));
        // insert keeps an entry that is already there, so an option shared by several commands
        // keeps the placeholder seen first. The comparison with own below therefore fails if two
        // helps show different placeholders for it.
        every.insert(own[command].begin(), own[command].end());
    }
    // Had the command helps yielded no options of their own, the refusals below would never be
    // tried and the test would pass empty.
    ASSERT_GT(every.size(), program.size());
    for (CommandName command : ALL_COMMANDS) {
        for (const auto& [option, placeholder] : every) {
            if (option == "--help" || option == "--version") continue;
            const std::string value = placeholder.empty() ? "" : value_for(placeholder);
            // Partners are added only where the command's own help shows the option; elsewhere the
            // option stands alone and must be refused for itself.
            const auto parsed = parse(command, option, value, own[command].contains(option));
            const std::string shown = fmt::format("{} {} {}", command_word(command), option, value);
            if (own[command].contains(option)) {
                EXPECT_TRUE(parsed) << shown << ": " << parsed.error().message;
                EXPECT_EQ(own[command].at(option), placeholder) << shown;
            } else if (!program.contains(option)) {
                // ASSERT, because error() may only be read when parsing failed.
                ASSERT_FALSE(parsed) << shown;
                EXPECT_TRUE(parsed.error().message.starts_with(option + " belongs to ")) << parsed.error().message;
                EXPECT_EQ(parsed.error().command, command) << shown;
            }
        }
    }
}

TEST(OptionTable, TheProgramsOptionsServeEveryCommandButTheTargetsList) {
    const std::map<std::string, std::string> program = options_shown(program_help());
    for (CommandName command : ALL_COMMANDS) {
        for (const auto& [option, placeholder] : program) {
            if (option == "--help" || option == "--version") continue;
            const auto parsed = parse(command, option, placeholder.empty() ? "" : value_for(placeholder));
            // targets is the one command that refuses one of the program's options, and with a
            // message of its own.
            if (command == CommandName::Targets && option == "--target") {
                EXPECT_EQ(parsed.error().message, "--target does not belong to targets");
                continue;
            }
            EXPECT_TRUE(parsed) << command_word(command) << " " << option << ": " << parsed.error().message;
        }
    }
}

// The help shows the defaults the programs start from, not a copy of them.
TEST(OptionTable, TheHelpShowsTheBuiltInDefaults) {
    const std::string program = program_help();
    const std::string deploy = command_help(CommandName::Deploy);
    const std::string watch = command_help(CommandName::Watch);
    // The expected pieces include the help's line break and indent, so wrapping it differently
    // fails here too. The shift by 30 divides by 2^30: 2147483648 would show as 2G.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {program, fmt::format("IPv6 in\n                         brackets ({})", DEFAULT_SERVER)},
        {program, fmt::format("--port PORT            server port ({})", DEFAULT_PORT)},
        {program, fmt::format("({}; 1 waits for each reply", DEFAULT_IN_FLIGHT)},
        {program, fmt::format("largest message taken from the server ({}G;", DEFAULT_MAX_REPLY >> 30)},
        {deploy, fmt::format("up to N times in all ({}; waiting", DEFAULT_RETRIES)},
        {watch, fmt::format("quiet time before a batch goes ({})", DEFAULT_DEBOUNCE.count())},
    };
    for (const auto& [help, expected] : cases) EXPECT_NE(help.find(expected), std::string::npos) << expected;
}

}  // namespace
}  // namespace pelter
