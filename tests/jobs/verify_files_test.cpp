// How two contents of one file are compared, and how each problem reads.
#include "engine/verify_files.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pelter {
namespace {

std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(CompareContents, NamesTheFirstDifferenceOrBothSizes) {
    struct Case {
        std::string_view server, local;
        std::optional<std::string> line;  // none when they are equal
    };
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
    EXPECT_EQ(verify_counts_line({.files = 9, .matched = 4, .differ = 1, .missing = 2, .server_only = 3, .failed = 2}),
              "4/9 files match, 1 differ, 2 missing, 3 server-only, 2 failed");
    EXPECT_EQ(verify_counts_line({.files = 9, .matched = 4, .stopped = true, .unanswered = 2, .not_read = 3}),
              "4/9 files match, 0 differ, 0 missing, 0 server-only, 0 failed; stopped: 2 unanswered, 3 not read");
}

}  // namespace
}  // namespace pelter
