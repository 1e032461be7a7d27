// A second, deliberately different reading of where the notation's
// double-quoted strings lie, for the fuzz targets to check the library's
// find_unquoted against: the library walks escapes forward; this finds each
// closing quote as one with an even run of backslashes before it.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace fuzz {

// True for every byte of a quoted string, its quotes included; a string that
// is not closed runs to the end.
inline std::vector<bool> quoted_bytes(std::string_view text) {
    std::vector<bool> inside(text.size(), false);
    for (std::size_t open = text.find('"'); open != std::string_view::npos; open = text.find('"', open)) {
        std::size_t close = text.find('"', open + 1);
        while (close != std::string_view::npos) {
            std::size_t backslashes = 0;
            while (close - backslashes > open + 1 && text[close - backslashes - 1] == '\\') ++backslashes;
            if (backslashes % 2 == 0) break;
            close = text.find('"', close + 1);
        }
        const std::size_t end = close == std::string_view::npos ? text.size() : close + 1;
        for (std::size_t i = open; i < end; ++i) inside[i] = true;
        open = end;
    }
    return inside;
}

// The first `what` (which does not start with a quote) outside quoted strings.
inline std::size_t reference_find_unquoted(std::string_view text, std::string_view what) {
    const std::vector<bool> inside = quoted_bytes(text);
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!inside[i] && text.substr(i).starts_with(what)) return i;
    return std::string_view::npos;
}

}  // namespace fuzz
