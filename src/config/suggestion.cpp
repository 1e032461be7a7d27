/*
 * Finds the known word closest to a mistyped one and phrases it as a hint to append to an error
 * message. did_you_mean relies on nearest_word, which compares edit distances.
 */
#include "config/suggestion.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace pelter {
namespace {

// Edits between the two words, a swap of neighbours counting as one
// (optimal string alignment).
std::size_t edit_distance(std::string_view a, std::string_view b) {
    // d[i][j] holds the distance between the first i bytes of `a` and the first j of `b`. For
    // "prot" and "port" the swap step gives 1 instead of 2.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

std::optional<std::string_view> nearest_word(std::string_view word, std::span<const std::string_view> known) {
    // Past a few hundred bytes no word is a typing slip of a known one.
    if (word.empty() || word.size() > 256) return std::nullopt;
    // A third of the length may differ, but at least one edit: 1 for four bytes, 2 for six.
    const std::size_t allowed = std::max<std::size_t>(1, word.size() / 3);
    std::optional<std::string_view> best;
    std::size_t best_distance = allowed + 1;
    for (const std::string_view candidate : known) {
        const std::size_t distance = edit_distance(word, candidate);
        // Strictly less, so on a tie the earlier known word stays.
        if (distance < best_distance) {
            best = candidate;
            best_distance = distance;
        }
    }
    return best;
}

// Gives an empty string when nothing is near, so callers can append the result unconditionally.
std::string did_you_mean(std::string_view word, std::span<const std::string_view> known) {
    const auto nearest = nearest_word(word, known);
    return nearest ? fmt::format("; did you mean '{}'?", *nearest) : std::string();
}

}  // namespace pelter
