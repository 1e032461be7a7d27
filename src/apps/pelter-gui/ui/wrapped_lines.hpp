// Drawing a long list of wrapped text lines cheaply: each line's wrapped
// height is measured once per wrap width and font, and only the lines inside
// the visible part of the current window are laid out.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

namespace pelter::ui {

// The most text handed to the toolkit in one piece. Its wrapped text emits
// a quad for every glyph, visible or not, and one text of more than 16K
// glyphs overflows the 16-bit vertex indices, which ends the program on an
// assertion. A longer line is drawn piece by piece, each piece starting a
// row of its own, and only the pieces in view are drawn.
inline constexpr std::size_t LINE_PIECE_BYTES = 4096;

// A line of more than LINE_PIECE_BYTES: where its pieces stand.
struct LongLine {
    std::size_t line = 0;
    std::vector<float> tops;  // tops[p]: offset of piece p from the line's top; one more for the end
};

struct WrappedLines {
    float wrap_width = -1.0f;
    float gap = 0.0f;
    ImFont* font = nullptr;
    float widest_glyph = 0.0f;         // of font, at its drawn size
    std::vector<float> tops;           // tops[i]: offset of line i; one more entry for the end
    std::vector<std::size_t> sizes;    // byte length of each measured line
    std::vector<LongLine> long_lines;  // in line order

    void reset();
};

using LineAt = std::function<std::string_view(std::size_t)>;

// Lines [0, count) at the cursor, wrapped at wrap_width (the available width
// when not above 0), with gap points between lines. Lines measured before must not have changed, except
// that the list may grow at its end; a shorter list or a changed last line
// starts the measuring afresh. Returns the total height.
float draw_wrapped_lines(WrappedLines& cache, std::size_t count, const LineAt& line_at, float gap,
                         float wrap_width = 0.0f);

// The height the lines will take at wrap_width (measuring as needed).
float measure_wrapped_lines(WrappedLines& cache, std::size_t count, const LineAt& line_at, float gap, float wrap_width);

}  // namespace pelter::ui
