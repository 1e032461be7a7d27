// Reading --fault: every kind with its argument, the refusals, repetition,
// and the help text naming each kind.
#include "apps/qvs-devserver/faults.hpp"
#include "apps/qvs-devserver/options.hpp"

#include <gtest/gtest.h>

namespace pelter::devserver {
namespace {

// Turns fault texts into a kind with a number, a command or a file name, and checks the result
// field by field. Two tables drive parse_fault directly, one of accepted texts and one of refused
// ones, and each loop settles whether it holds a value or an error before reading it. Whole
// argument lists then go through parse_options, which collects the faults or gives the error. The
// last test ties help_text to the parser by asking both about the same command names. The tests
// share no state, so they may run in any order.
TEST(FaultOptions, EachKindWithItsArgument) {
    const struct {
        const char* text;
        FaultKind kind;
        // Stays 0 when the argument is a name or absent. Since stall-after:0 is valid too, a 0
        // alone does not tell that no number was given.
        std::uint64_t number;
        // Set only when close-at-command is given a name: "clear-cache" sets it and leaves the
        // number 0, while "3" sets the number and leaves this empty.
        std::optional<CommandKind> command;
        // Everything after the first colon, unchanged: "refuse-file:css/a b:c.css" must keep its
        // space and its second colon.
        std::string file;
    } cases[] = {
        {"close-at-login", FaultKind::CloseAtLogin, 0, std::nullopt, ""},
        {"close-at-command:3", FaultKind::CloseAtCommand, 3, std::nullopt, ""},
        {"close-at-command:clear-cache", FaultKind::CloseAtCommand, 0, CommandKind::ClearSkinCache, ""},
        {"close-at-command:get-domain-skin", FaultKind::CloseAtCommand, 0, CommandKind::GetDomainSkin, ""},
        {"close-mid-upload:2", FaultKind::CloseMidUpload, 2, std::nullopt, ""},
        {"close-mid-upload-once:3", FaultKind::CloseMidUploadOnce, 3, std::nullopt, ""},
        {"close-at-command-once:4", FaultKind::CloseAtCommandOnce, 4, std::nullopt, ""},
        {"stall-after:0", FaultKind::StallAfter, 0, std::nullopt, ""},
        {"garbage:7", FaultKind::Garbage, 7, std::nullopt, ""},
        {"partial-frame:1", FaultKind::PartialFrame, 1, std::nullopt, ""},
        {"long-error:2", FaultKind::LongError, 2, std::nullopt, ""},
        {"split-replies", FaultKind::SplitReplies, 0, std::nullopt, ""},
        {"reorder-replies", FaultKind::ReorderReplies, 0, std::nullopt, ""},
        {"slow-replies:25", FaultKind::SlowReplies, 25, std::nullopt, ""},
        {"huge-reply:101", FaultKind::HugeReply, 101, std::nullopt, ""},
        {"huge-frame:4096", FaultKind::HugeFrame, 4096, std::nullopt, ""},
        {"refuse-file:css/a b:c.css", FaultKind::RefuseFile, 0, std::nullopt, "css/a b:c.css"},
        {"corrupt-store:img/logo.bin", FaultKind::CorruptStore, 0, std::nullopt, "img/logo.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto fault = parse_fault(c.text);
        // Ends the test at the first text that does not parse, as the checks below read through
        // the result.
        ASSERT_TRUE(fault.has_value()) << fault.error();
        EXPECT_EQ(fault->kind, c.kind);
        EXPECT_EQ(fault->number, c.number);
        EXPECT_EQ(fault->command, c.command);
        EXPECT_EQ(fault->file, c.file);
    }
}

TEST(FaultOptions, RefusedWithTheReason) {
    const struct {
        const char* text;
        // Only the beginning of the message, so an upper limit that follows it may be left out.
        const char* error;
    } cases[] = {
        {"", "unknown fault "},
        {"bogus", "unknown fault bogus"},
        {"close-at-login:1", "--fault close-at-login takes no argument"},
        {"split-replies:", "--fault split-replies takes no argument"},
        {"reorder-replies:1", "--fault reorder-replies takes no argument"},
        {"close-at-command:0", "--fault close-at-command needs a command kind or a number from 1"},
        {"close-at-command:clear", "--fault close-at-command needs a command kind or a number from 1"},
        {"close-mid-upload", "--fault close-mid-upload needs a number from 1"},
        {"stall-after:", "--fault stall-after needs a number from 0"},
        {"stall-after:-1", "--fault stall-after needs a number from 0"},
        {"garbage:0", "--fault garbage needs a number from 1"},
        {"slow-replies:0", "--fault slow-replies needs a number from 1 to 60000"},
        {"partial-frame:x", "--fault partial-frame needs a number from 1"},
        {"long-error:0", "--fault long-error needs a number from 1"},
        {"huge-reply:0", "--fault huge-reply needs a number from 1 to 4096"},
        {"huge-frame:4097", "--fault huge-frame needs a number from 1 to 4096"},
        {"refuse-file:", "--fault refuse-file needs a file name"},
        {"refuse-file", "--fault refuse-file needs a file name"},
        {"corrupt-store:", "--fault corrupt-store needs a file name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto fault = parse_fault(c.text);
        ASSERT_FALSE(fault.has_value());
        EXPECT_TRUE(fault.error().starts_with(c.error)) << fault.error();
    }
}

TEST(FaultOptions, RepeatableInTheirOrderAndRefusedAtStart) {
    const std::vector<std::string> base = {"--data", "/tmp/unused", "--account", "a@example.com"};
    auto args = base;
    // Each --fault takes the argument after it as its value, so two faults add four arguments.
    args.insert(args.end(), {"--fault", "refuse-file:x", "--fault", "stall-after:4"});
    const auto options = parse_options(args);
    ASSERT_TRUE(options.has_value()) << options.error();
    // Must hold before the two elements are indexed.
    ASSERT_EQ(options->faults.size(), 2u);
    EXPECT_EQ(options->faults[0].kind, FaultKind::RefuseFile);
    EXPECT_EQ(options->faults[1].kind, FaultKind::StallAfter);
    EXPECT_TRUE(parse_options(base)->faults.empty());

    args = base;
    args.insert(args.end(), {"--fault", "garbage:0"});
    // Compared whole, unlike in the table above, so the upper limit 4294967295, the largest 32-bit
    // unsigned number, is checked too.
    EXPECT_EQ(parse_options(args).error(), "--fault garbage needs a number from 1 to 4294967295");
    args = base;
    // With nothing after it, the option itself is refused before there is any fault text to parse.
    args.push_back("--fault");
    EXPECT_EQ(parse_options(args).error(), "--fault needs a value");
}

TEST(FaultOptions, TheHelpNamesEveryKind) {
    const std::string help = help_text();
    // Written out by hand with the placeholders: a new fault kind is checked here only once it is
    // added to this list.
    for (const char* kind :
         {"--fault KIND[:ARG]", "close-at-login", "close-at-command:N|KIND", "close-at-command-once:N",
          "close-mid-upload:N", "close-mid-upload-once:N", "stall-after:N", "garbage:N", "partial-frame:N",
          "long-error:N", "split-replies", "reorder-replies", "slow-replies:MS", "huge-reply:MB", "huge-frame:MB",
          "refuse-file:NAME", "corrupt-store:NAME"})
        EXPECT_NE(help.find(kind), std::string::npos) << kind;
    // Counts on the enumerators running from 0 without gaps up to GetDomainSkin. A command kind
    // added after that one is not covered until this bound moves.
    for (int k = 0; k <= static_cast<int>(CommandKind::GetDomainSkin); ++k) {
        const std::string_view name = command_kind_name(static_cast<CommandKind>(k));
        EXPECT_NE(name, "?");
        // The round trip: the name given for a command kind must be one that the parser accepts.
        EXPECT_TRUE(parse_fault("close-at-command:" + std::string(name)).has_value()) << name;
        EXPECT_NE(help.find(name), std::string::npos) << name;
    }
    // The text keeps to 80 columns.
    std::size_t start = 0;
    while (start < help.size()) {
        // The last line may lack a newline; find then gives npos, which min cuts to the text's
        // size. For "ab\ncd" the ends are 2 and 5, and start goes 0, 3, 6, which stops the loop.
        const std::size_t end = std::min(help.find('\n', start), help.size());
        // The newline is not counted, so a line of exactly 80 bytes passes.
        EXPECT_LE(end - start, 80u) << help.substr(start, end - start);
        start = end + 1;
    }
}

}  // namespace
}  // namespace pelter::devserver
