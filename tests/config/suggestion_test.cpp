// The nearest known word to a mistyped one: typing slips are found, other
// words are not taken for them.
#include "config/suggestion.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string_view>

namespace pelter {
namespace {

TEST(Suggestion, ATypingSlipFindsTheWordAndAnythingElseFindsNone) {
    constexpr std::array<std::string_view, 6> known{"skins", "files", "deploy", "defaults", "set-default", "cat"};
    const auto check = [&](std::string_view word, std::optional<std::string_view> expected) {
        EXPECT_EQ(nearest_word(word, known), expected) << word;
    };
    check("skinz", "skins");    // one changed
    check("skin", "skins");     // one left out
    check("delpoy", "deploy");  // two swapped
    check("deplyo", "deploy");
    check("defualts", "defaults");
    check("set-defualt", "set-default");
    check("cta", "cat");  // short: one edit only
    check("dog", std::nullopt);
    check("frobnicate", std::nullopt);
    check("", std::nullopt);
    check(std::string(1000, 'x'), std::nullopt);
    EXPECT_EQ(did_you_mean("filse", known), "; did you mean 'files'?");
    EXPECT_EQ(did_you_mean("zzz", known), "");
}

}  // namespace
}  // namespace pelter
