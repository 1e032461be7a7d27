// How two contents of one file are compared, how each problem reads, and
// what a comparison whose connection broke counts.
#include "engine/job_session.hpp"
#include "engine/verify_files.hpp"
#include "support/scripted_peer.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace pelter {
namespace {

// The view points into the text's own storage and copies nothing, so it lasts only as long as that
// storage does. The length comes from the text's size, which keeps zero bytes inside it.
std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(CompareContents, NamesTheFirstDifferenceOrBothSizes) {
    struct Case {
        std::string_view server, local;
        std::optional<std::string> line;  // none when they are equal
    };
    // When one content is the beginning of the other, as "ab" is of "abc", no byte in the shared
    // part differs and the line gives the two sizes instead. Offsets count from 0, so "abX"
    // against "abc" differs at byte 2. The last pair needs its explicit length of 3: without it
    // both texts would end at the zero byte as "a" and compare equal.
    const Case cases[] = {
        {"", "", std::nullopt},
        {"same bytes", "same bytes", std::nullopt},
        {"Xbc", "abc", "DIFFER f: first difference at byte 0"},
        {"abX", "abc", "DIFFER f: first difference at byte 2"},
        {"ab", "abc", "DIFFER f: 2 bytes on the server, 3 in the folder"},
        {"abcd", "abc", "DIFFER f: 4 bytes on the server, 3 in the folder"},
        {"", "abc", "DIFFER f: 0 bytes on the server, 3 in the folder"},
        {std::string_view("a\0c", 3), std::string_view("a\0d", 3), "DIFFER f: first difference at byte 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.server) + " | " + std::string(c.local));
        auto problem = compare_contents("f", bytes(c.server), bytes(c.local));
        // This must stop the case on a mismatch, because the next step reads the expected line,
        // which an equal pair does not have.
        ASSERT_EQ(problem.has_value(), c.line.has_value());
        if (problem) {
            EXPECT_EQ(verify_problem_line(*problem), *c.line);
        }
    }
}

TEST(VerifyLines, EachKindOfProblemAndTheCounts) {
    using Kind = VerifyProblem::Kind;
    EXPECT_EQ(verify_problem_line({.kind = Kind::Missing, .name = "a/b"}), "MISSING a/b: not on the server");
    EXPECT_EQ(verify_problem_line({.kind = Kind::ServerOnly, .name = "c"}), "SERVER-ONLY c: not in the folder");
    EXPECT_EQ(verify_problem_line({.kind = Kind::Failed, .name = "d", .error = "no such file"}),
              "FAIL d: no such file");
    // Matched, differing, missing and failed add up to the files: 4 + 1 + 2 + 2 = 9. The 3 files
    // found only on the server are counted beside that total.
    EXPECT_EQ(verify_counts_line({.files = 9, .matched = 4, .differ = 1, .missing = 2, .server_only = 3, .failed = 2}),
              "4/9 files match, 1 differ, 2 missing, 3 server-only, 2 failed");
    // In a stopped comparison the files never settled complete the sum: 4 + 2 + 3 = 9. The part
    // after the semicolon appears only here, where stopped is set.
    EXPECT_EQ(verify_counts_line({.files = 9, .matched = 4, .stopped = true, .unanswered = 2, .not_read = 3}),
              "4/9 files match, 0 differ, 0 missing, 0 server-only, 0 failed; stopped: 2 unanswered, 3 not read");
}

// The peer closes the connection at the first read without answering it;
// a reconnect is left, and the stop comes as it is about to be made: the
// reads the connection lost are unanswered and the comparison is stopped,
// no file failed.
TEST(VerifyFiles, AStopDuringTheReconnectsBackOffIsAStopNotAFailure) {
    using namespace std::chrono_literals;
    // Each request is answered with a plain response that carries its own id, except the one with
    // index 2, which gets no message and a closed connection.
    test::ScriptedPeer peer([](std::size_t index, const std::string& request) {
        if (index == 2) return test::PeerAnswer{{}, true};
        return test::PeerAnswer{{test::msg(test::response(test::request_id(request)))}};
    });
    ASSERT_TRUE(peer.ok());
    const test::TempDir folder;
    std::vector<UploadItem> items;
    std::vector<SkinFile> listed;
    for (const std::string name : {"a.html", "b.html", "c.html"}) {
        // "local" is 5 bytes long and the listing gives 5 as well, so the sizes agree for every
        // file.
        items.push_back({.name = name, .path = folder.write(name, "local"), .local = name, .size = 5});
        listed.push_back({.name = name, .size = 5});
    }
    const JobRequest job{.skin_name = "s",
                         .source_dir = {},
                         .server = peer.host(),
                         .user = "admin",
                         .password = "pw",
                         .port = peer.port(),
                         .timeouts = Timeouts{.connect = 5s, .receive = 5s, .send = 5s},
                         .retries = 1};
    auto session = open_logged_in_session(job);
    ASSERT_TRUE(session) << error_text(session.error());
    std::stop_source stop;
    std::vector<std::string> problems;
    // The stop is requested from inside the reconnecting callback, which places it between the
    // loss of the connection and the next attempt without relying on timing.
    const VerifyCounts counts = verify_skin_files(
        *session, job, items, listed,
        [&](const VerifyProblem& problem) { problems.push_back(verify_problem_line(problem)); }, {},
        {.reconnecting = [&](const ReconnectAttempt&) { stop.request_stop(); }}, stop.get_token());
    // The 3 unanswered and 0 not read account for all 3 files.
    EXPECT_EQ(verify_counts_line(counts),
              "0/3 files match, 0 differ, 0 missing, 0 server-only, 0 failed; stopped: 3 unanswered, 0 not read");
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    // A second connection here would mean that the reconnect went ahead despite the stop.
    EXPECT_EQ(peer.connections(), 1u);
}

}  // namespace
}  // namespace pelter
