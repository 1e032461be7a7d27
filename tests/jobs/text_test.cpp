// The port rule, the UTF-8 helpers and the texts shown for jobs' events.
#include "text/event_text.hpp"
#include "local/source_walk.hpp"
#include "config/port.hpp"
#include "pelter/utf8.hpp"

#include "support/error_values.hpp"

#include <cerrno>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pelter {
namespace {

// Pins the exact results of pure text functions: parsing a port, checking and repairing UTF-8, and
// wording the lines shown for deploy and pull events. Most tests define a small check helper or a
// table and run literal inputs through it, so a new rule usually needs one more row. No server or
// folder is involved. The expected strings are compared in full, so a change of wording in those
// functions has to be made here too.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(ParsePort, AcceptsOnlyAnOptionalPlusAndDigitsUpTo65535) {
    const auto check = [](std::string_view text, std::optional<std::uint16_t> expected) {
        // The quotes in the message make a leading or trailing space visible when such a case
        // fails.
        EXPECT_EQ(parse_port(text), expected) << "port text '" << text << "'";
    };
    check("+80", 80);
    check("00080", 80);
    check("0", 0);
    check("65535", 65535);
    // Leading zeros do not count against the range, so a limit on the number of digits would be
    // wrong here.
    check("0000000000000065535", 65535);
    check("11024", 11024);
    check("", std::nullopt);
    check("+", std::nullopt);
    check("++80", std::nullopt);
    check("-1", std::nullopt);
    // Minus zero would fit the range, but a minus sign is refused whatever follows it.
    check("-0", std::nullopt);
    check(" 80", std::nullopt);
    check("80 ", std::nullopt);
    check("8o", std::nullopt);
    // One above the largest 16-bit value. The next case has twenty digits and exceeds 64 bits too,
    // so the parser must notice the overflow and not wrap round to a small number.
    check("65536", std::nullopt);
    check("99999999999999999999", std::nullopt);
    check("0x50", std::nullopt);
    check("\xd9\xa1", std::nullopt);  // ARABIC-INDIC DIGIT ONE is no decimal digit here
}

TEST(Utf8Text, PrefixCountsScalarValuesAndRejectsInvalidContent) {
    const auto check = [](std::string_view bytes, std::size_t max, std::optional<std::string> expected) {
        EXPECT_EQ(valid_utf8_prefix(bytes_of(bytes), max), expected) << "bytes '" << bytes << "'";
    };
    check("", 5, "");
    check("abc", 5, "abc");
    check("abc", 3, "abc");
    check("abcd", 3, "abc");
    // The limit counts characters, not bytes: the three kept here take 2, 3 and 4 bytes, nine in
    // all, and "z" is the fourth.
    check("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z", 3, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    check("\xc3\xa9\xe2\x82\xac", 1, "\xc3\xa9");
    check("ab\xff", 1, std::nullopt);            // a fault beyond the cut still makes it binary
    check("\xc3", 5, std::nullopt);              // ends inside a sequence
    check("\xed\xa0\x80", 5, std::nullopt);      // a surrogate
    check("\xc0\xaf", 5, std::nullopt);          // overlong
    check("\xf4\x90\x80\x80", 5, std::nullopt);  // above U+10FFFF
    // The length is given because the literal holds a zero byte. That byte is valid UTF-8, so it
    // neither ends the text nor makes it binary.
    check(std::string_view("a\0b", 3), 5, std::string("a\0b", 3));
}

TEST(Utf8Text, LossyConversionReplacesEachMaximalInvalidSubpart) {
    const auto check = [](std::string_view bytes, std::string_view expected) {
        EXPECT_EQ(to_utf8_lossy(bytes), expected);
        // Ties the two functions together: a text is valid exactly when the conversion leaves it
        // unchanged.
        EXPECT_EQ(is_valid_utf8(bytes), bytes == expected);
    };
    const std::string r = "\xEF\xBF\xBD";
    check("plain/name.txt", "plain/name.txt");
    check("caf\xc3\xa9", "caf\xc3\xa9");
    check("a\xffz", "a" + r + "z");
    check("a\xe2\x82z", "a" + r + "z");  // truncated 3-byte sequence: one replacement
    check("\xe2\x82", r);
    // C0 can never start a sequence, and AF is a continuation byte with nothing before it, so each
    // is replaced on its own.
    check("\xc0\xaf", r + r);
    // After ED the second byte may be at most 9F, so A0 does not continue it. All three bytes then
    // stand alone and give three replacements, unlike the valid beginning E2 82 above, which gives
    // one.
    check("\xed\xa0\x80", r + r + r);
}

TEST(EventText, ExcludedLinesCountFilesAndFoldersAndNameTheRules) {
    using E = DeployEvent;
    const ExcludeSources all{.built_in = true, .ignore_file = true, .patterns = true};
    const ExcludeSources built_in{.built_in = true};
    // A count of zero drops its half of the sentence, and a count of one takes the singular. The
    // sources are named in a fixed order: the ignore file, --exclude, the built-in list.
    const struct {
        E::Excluded event;
        std::string line;
    } cases[] = {
        {{1, 0, built_in}, "Excluded 1 file (the built-in list)"},
        {{3, 0, {.built_in = true, .ignore_file = true}}, "Excluded 3 files (.pelterignore and the built-in list)"},
        {{0, 1, {.ignore_file = true}}, "Excluded 1 folder (.pelterignore)"},
        {{2, 4, all}, "Excluded 2 files and 4 folders (.pelterignore, --exclude and the built-in list)"},
        {{1, 1, {.patterns = true}}, "Excluded 1 file and 1 folder (--exclude)"},
    };
    for (const auto& c : cases) EXPECT_EQ(deploy_event_line(DeployEvent{c.event}, "skin"), c.line);
}

TEST(EventText, DeployLines) {
    using E = DeployEvent;
    const auto check = [](E::Variant event, std::optional<std::string> expected) {
        EXPECT_EQ(deploy_event_line(DeployEvent{std::move(event)}, "blue skin"), expected);
    };
    check(E::Connecting{}, "Connecting...");
    check(E::LoggedIn{}, "Logged in");
    check(E::ListingSkins{}, "Listing skins...");
    check(E::CreatingSkin{}, "Creating skin 'blue skin'...");
    check(E::UpdatingSkin{}, "Updating skin 'blue skin'...");
    // No line at all is expected for a single upload, which std::nullopt tells apart from an empty
    // line.
    check(E::Uploading{"index.html", 1, 2}, std::nullopt);
    check(E::FileFailed{"css/site.css", system_error(ErrorKind::LocalFile, EACCES, "read")},
          "FAIL css/site.css: read: " + os_error_text(EACCES));
    check(E::ClearingCache{}, "Clearing cache...");
    check(E::Done{.uploaded = 1, .total = 2, .bytes = 512, .errors = 1},
          "Done. 1/2 files uploaded (512 bytes), 1 errors");
    check(E::Failed{transport("connection closed")}, "ERROR: connection closed");
    // The numbers add up to the total: 556 stored, 256 unconfirmed, 692 not sent and 2 errors make
    // 1506.
    check(E::Stopped{{.uploaded = 556, .total = 1506, .bytes = 4096, .errors = 2}, 256, 692},
          "Stopped. 556/1506 files stored (4096 bytes), 256 unconfirmed, 692 not sent, 2 errors; cache not cleared");

    EXPECT_EQ(deploy_status(E::Done{}), "success");
    EXPECT_EQ(deploy_status(E::Done{.uploaded = 0, .total = 3, .bytes = 0, .errors = 3}), "completed with 3 errors");
    // The status names the kind of error before its text, while the ERROR line above shows the
    // transport error's text alone.
    EXPECT_EQ(deploy_status(E::Failed{server_error("no")}), "failed: server error: no");
    EXPECT_EQ(deploy_status(E::Stopped{{.uploaded = 3, .total = 9}}), "stopped");
    // The same sum holds for a pull: 5 written, 3 unanswered, 31 not read and 1 error make 40.
    EXPECT_EQ(
        pull_event_line(PullEvent{PullEvent::Stopped{{.written = 5, .total = 40, .bytes = 300, .errors = 1}, 3, 31}},
                        "blue skin"),
        "Stopped. 5/40 files downloaded (300 bytes), 3 unanswered, 31 not read, 1 errors");
}

// The terminal's Done lines give the size as the progress bar does; the
// window's log line (above) keeps the byte count.
TEST(EventText, TerminalDoneLinesGiveTheSizeInTheBarsUnits) {
    struct Case {
        std::uint64_t bytes;
        const char* shown;
    };
    // Units change at 1024, so 1023 is still shown in bytes. 800005 / 1024 is about 781.255 and
    // rounds to 781.3; 800000000 / 1048576 is about 762.94 and gives 762.9.
    const Case cases[] = {
        {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {800'005, "781.3 KiB"}, {800'000'000, "762.9 MiB"}};
    for (const Case& c : cases) {
        EXPECT_EQ(terminal_done_line(DeployEvent::Done{.uploaded = 556, .total = 1506, .bytes = c.bytes, .errors = 2}),
                  std::string("Done. 556/1506 files uploaded (") + c.shown + "), 2 errors");
        EXPECT_EQ(
            terminal_done_line(PullEvent::Done{.written = 4, .total = 5, .bytes = c.bytes, .errors = 0, .kept = 1}),
            std::string("Done. 4/5 files downloaded (") + c.shown + "), 0 errors, 1 kept");
    }
    // With nothing kept, the line ends after the errors; the case above shows ", 1 kept" when
    // there is something to tell.
    EXPECT_EQ(terminal_done_line(PullEvent::Done{.written = 5, .total = 5, .bytes = 2048, .errors = 0, .kept = 0}),
              "Done. 5/5 files downloaded (2.0 KiB), 0 errors");
}

TEST(EventText, StartLines) {
    EXPECT_EQ(list_skins_start_line(), "Listing skins...");
    // The quotes keep a skin name visible even when it is a single space.
    EXPECT_EQ(list_files_start_line(" "), "Listing files in ' '...");
    EXPECT_EQ(read_file_start_line("css/site.css"), "Reading 'css/site.css'...");
    EXPECT_EQ(load_defaults_start_line(), "Loading default skins...");
    // Without a branch the line speaks of the server-wide default; with one, it names that branch.
    EXPECT_EQ(set_default_start_line(std::nullopt, "blue"), "Setting server-wide default skin -> blue...");
    EXPECT_EQ(set_default_start_line("branch", "blue"), "Setting 'branch' default skin -> blue...");
    EXPECT_EQ(form_error_line("password is required"), "error: password is required");
}

}  // namespace
}  // namespace pelter
