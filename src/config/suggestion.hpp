// "did you mean ...?": the known word nearest to a mistyped one, for the
// errors of an unknown command, option, target or targets-file key.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pelter {

// The known word within a few edits of `word` (a letter added, left out,
// changed, or two swapped; at most one edit for short words, about one in
// three for longer ones), the nearest first in `known`'s order; none when no
// word is that near.
std::optional<std::string_view> nearest_word(std::string_view word, std::span<const std::string_view> known);

// "; did you mean 'skins'?" for the nearest word, else "".
std::string did_you_mean(std::string_view word, std::span<const std::string_view> known);

}  // namespace pelter
