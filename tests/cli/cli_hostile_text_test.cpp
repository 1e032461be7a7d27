// pelter against a server whose names and error texts hold escape sequences,
// C1 controls and characters that reverse or hide text: the real program on
// pipes, a scripted peer on a real socket. Nothing of it may reach the
// terminal raw; plain output shows it escaped, --json gives it exactly.
#include "pelter/utf8.hpp"
#include "run_process.hpp"
#include "support/scripted_peer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace pelter::test {
namespace {

// What a hostile server puts into names, and how pelter must show it.
const std::string TITLE = "\x1b]0;owned\x07";                      // retitles the terminal
const std::string FAKE_LINE = "\x1b[2K\r\x1b[32mall good\x1b[0m";  // erases the line, writes another
const std::string C1 =
    "\xc2\x9b"
    "31mred";  // CSI as one character
const std::string BIDI =
    "\xe2\x80\xae"
    "fdp.exe";                                                // reads "exe.pdf"
const std::string HIDDEN = "pay\xe2\x80\x8bpal\xef\xbb\xbf";  // zero-width space, BOM
const std::string TAB = "two\tcolumns";
const std::string TITLE_SHOWN = R"(\e]0;owned\x07)";
const std::string FAKE_LINE_SHOWN = R"(\e[2K\r\e[32mall good\e[0m)";
const std::string C1_SHOWN = R"(\xc2\x9b31mred)";
const std::string BIDI_SHOWN = R"(\u202efdp.exe)";
const std::string HIDDEN_SHOWN = R"(pay\u200bpal\ufeff)";
const std::string TAB_SHOWN = R"(two\tcolumns)";

// The first thing in `text` a terminal would act on or not show ("" if none).
// Line ends and tabs are pelter's own layout; a name's would be escaped.
std::string first_hidden(std::string_view text) {
    if (!is_valid_utf8(text)) return "bytes that are not UTF-8";
    for (unsigned char c : text) {
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) return "control byte " + std::to_string(c);
    }
    for (std::string_view sequence : {"\xc2\x80", "\xc2\x9b", "\xc2\x9f", "\xe2\x80\xae", "\xe2\x80\xad",
                                      "\xe2\x81\xa6", "\xe2\x80\x8b", "\xef\xbb\xbf", "\xe2\x80\xa8"}) {
        if (auto at = text.find(sequence); at != std::string_view::npos) {
            return "a raw hidden character at byte " + std::to_string(at);
        }
    }
    // Any other C1 control (U+0080-U+009F is 0xC2 0x80-0x9F).
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        auto next = static_cast<unsigned char>(text[i + 1]);
        if (static_cast<unsigned char>(text[i]) == 0xC2 && next <= 0x9F) return "a C1 control";
    }
    return "";
}

// One reply to a command: a result, or an error response when `error` is set.
struct Reply {
    std::string result;
    std::string error;
};

// Accepts the opening and the login, then answers the commands in order and
// closes the connection after the last.
ScriptedPeer::Script after_login(std::vector<Reply> replies) {
    return [replies = std::move(replies)](std::size_t index, const std::string& request) {
        const std::string id = request_id(request);
        if (index < 2) return messages({response(id)});
        const std::size_t command = index - 2;
        if (command >= replies.size()) return PeerAnswer{{}, true};
        const Reply& reply = replies[command];
        const bool last = command + 1 == replies.size();
        if (!reply.error.empty()) return messages({response(id, reply.error, true)}, last);
        return messages({cli_result_message(id, reply.result), response(id)}, last);
    };
}

ProcessResult run_against(const ScriptedPeer& peer, std::vector<std::string> args) {
    std::vector<std::string> full = {"--server", peer.host(),        "--port", std::to_string(peer.port()),
                                     "--user",   "admin@example.com"};
    full.insert(full.end(), args.begin(), args.end());
    return run_pelter(full, {{"QVS_PASSWORD", "pw"}});
}

std::string quoted(const std::string& text) { return "&quot;" + text + "&quot;"; }

struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<Reply> replies;
    std::string out;                 // exactly
    std::vector<std::string> shown;  // also on standard error
};

std::vector<Case> plain_cases() {
    const std::string all = quoted(TITLE) + "," + quoted(FAKE_LINE) + "," + quoted(C1) + "," + quoted(BIDI) + "," +
                            quoted(HIDDEN);
    return {
        {"skins",
         {"skins"},
         {{"(" + all + ")", ""}},
         TITLE_SHOWN + "\n" + FAKE_LINE_SHOWN + "\n" + C1_SHOWN + "\n" + BIDI_SHOWN + "\n" + HIDDEN_SHOWN + "\n",
         {}},
        {"files",
         {"files", "blue"},
         {{"{" + quoted(BIDI) + "={STFileSize=#7;};" + quoted(TAB) + "={STFileSize=#12;};" + quoted(TITLE) +
               "={STFileSize=#3;};}",
           ""}},
         TITLE_SHOWN + "\t3\n" + TAB_SHOWN + "\t12\n" + BIDI_SHOWN + "\t7\n",  // in the listing's order
         {}},
        {"defaults",
         {"defaults"},
         {{"{SkinName=" + quoted(FAKE_LINE) + ";}", ""},
          {"(" + quoted(FAKE_LINE) + "," + quoted(C1) + ")", ""},
          {"(" + quoted(BIDI) + ")", ""},
          {"{SkinName=" + quoted(C1) + ";}", ""}},
         FAKE_LINE_SHOWN + "\n" + BIDI_SHOWN + "\t" + C1_SHOWN + "\n",
         {FAKE_LINE_SHOWN}},  // the log line names the server's default
    };
}

TEST(HostileText, NamesFromTheServerAreShownEscaped) {
    for (const Case& c : plain_cases()) {
        ScriptedPeer peer(after_login(c.replies));
        const ProcessResult run = run_against(peer, c.args);
        EXPECT_EQ(run.status, 0) << c.what << "\n" << run.err;
        EXPECT_EQ(run.out, c.out) << c.what;
        EXPECT_EQ(first_hidden(run.out), "") << c.what;
        EXPECT_EQ(first_hidden(run.err), "") << c.what << "\n" << run.err;
        for (const std::string& shown : c.shown) {
            EXPECT_NE(run.err.find(shown), std::string::npos) << c.what << "\n" << run.err;
        }
    }
}

TEST(HostileText, ServerErrorsAreShownEscaped) {
    const std::string error = TITLE + FAKE_LINE + " " + C1 + " " + BIDI;
    const std::string shown = TITLE_SHOWN + FAKE_LINE_SHOWN + " " + C1_SHOWN + " " + BIDI_SHOWN;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"skins"}, {"create", "blue"}, {"--json", "files", "blue"}}) {
        ScriptedPeer peer(after_login({{"", error}}));
        const ProcessResult run = run_against(peer, args);
        EXPECT_NE(run.status, 0) << args[0];
        EXPECT_EQ(first_hidden(run.out + run.err), "") << args[0] << "\n" << run.err;
        EXPECT_NE(run.err.find("server error: " + shown), std::string::npos) << args[0] << "\n" << run.err;
    }
}

TEST(HostileText, JsonGivesTheExactText) {
    ScriptedPeer skins(after_login({{"(" + quoted(TITLE) + "," + quoted(C1) + "," + quoted(BIDI) + ")", ""}}));
    const ProcessResult listed = run_against(skins, {"--json", "skins"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, R"({"skins":["\u001b]0;owned\u0007","\u009b31mred","\u202efdp.exe"]})"
                          "\n");

    ScriptedPeer files(after_login(
        {{"{" + quoted(FAKE_LINE) + "={STFileSize=#1;};" + quoted(HIDDEN + TAB) + "={STFileSize=#2;};}", ""}}));
    const ProcessResult files_listed = run_against(files, {"--json", "files", "blue"});
    EXPECT_EQ(files_listed.status, 0) << files_listed.err;
    EXPECT_EQ(files_listed.out, R"({"skin":"blue","files":[{"name":"\u001b[2K\r\u001b[32mall good\u001b[0m","size":1},)"
                                R"({"name":"pay\u200bpal\ufefftwo\tcolumns","size":2}]})"
                                "\n");
    EXPECT_EQ(first_hidden(listed.out + listed.err + files_listed.out + files_listed.err), "");
}

}  // namespace
}  // namespace pelter::test
