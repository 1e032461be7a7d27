/*
 * Draws a list of wrapped lines from cached offsets, so that a frame lays out only what is in
 * view. Drawing first brings the cache up to date, which measures just the lines added since the
 * last call unless the cache has gone stale. A binary search in the running offsets then finds the
 * first visible line, and drawing stops at the first one below the clip rectangle. Overlong lines
 * are measured and drawn in pieces, cut by the same function both times so that the stored offsets
 * match.
 */
#include "apps/pelter-gui/ui/wrapped_lines.hpp"

#include "apps/pelter-gui/ui/glyph_coverage.hpp"

#include <imgui_internal.h>

#include <algorithm>

namespace pelter::ui {

namespace {

// The widest advance of any glyph (tabs and line breaks aside), so that a line of n bytes (at most n
// characters) is known to fit in n * widest_glyph without measuring it.
float widest_glyph(const ImFont* font) {
    float widest = font->FallbackAdvanceX;
    for (int c = ' '; c < font->IndexAdvanceX.Size; ++c) widest = std::max(widest, font->IndexAdvanceX[c]);
    // Advances are stored for the font's own size, so they are scaled to the size in use now.
    return widest * (ImGui::GetFontSize() / font->FontSize);
}

// Where the piece of `text` that starts at `start` ends: LINE_PIECE_BYTES on,
// moved back to the start of a character.
std::size_t piece_end(std::string_view text, std::size_t start) {
    const std::size_t end = std::min(text.size(), start + LINE_PIECE_BYTES);
    std::size_t cut = end;
    while (cut < text.size() && cut > start && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    // A three-byte character at bytes 4095 to 4097 moves the cut from 4096 back to 4095. If
    // continuation bytes reach all the way back to start, the uncut end is returned, so that the
    // callers' loops still advance.
    return cut > start ? cut : end;
}

float wrapped_height(std::string_view text, float wrap_width) {
    return ImGui::CalcTextSize(text.data(), text.data() + text.size(), false, wrap_width).y;
}

LongLine measure_pieces(std::size_t line, std::string_view text, float wrap_width) {
    // 10000 bytes of ASCII give pieces of 4096, 4096 and 1808 bytes, hence four offsets with the
    // leading 0.
    LongLine measured{line, {0.0f}};
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = piece_end(text, start);
        measured.tops.push_back(measured.tops.back() + wrapped_height(text.substr(start, end - start), wrap_width));
        start = end;
    }
    return measured;
}

void draw_text(std::string_view text) {
    note_missing_glyphs(text);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
}

// The pieces of a long line that are in view, the line's top at `top`.
void draw_pieces(const LongLine& pieces, std::string_view text, ImVec2 top, const ImRect& clip) {
    std::size_t start = 0;
    for (std::size_t p = 0; p + 1 < pieces.tops.size() && start < text.size(); ++p) {
        const std::size_t end = piece_end(text, start);
        if (top.y + pieces.tops[p] >= clip.Max.y) return;
        if (top.y + pieces.tops[p + 1] > clip.Min.y) {
            ImGui::SetCursorScreenPos(ImVec2(top.x, top.y + pieces.tops[p]));
            draw_text(text.substr(start, end - start));
        }
        start = end;
    }
}

}  // namespace

void WrappedLines::reset() {
    wrap_width = -1.0f;
    font = nullptr;
    widest_glyph = 0.0f;
    tops.clear();
    sizes.clear();
    long_lines.clear();
}

float measure_wrapped_lines(WrappedLines& cache, std::size_t count, const LineAt& line_at, float gap,
                            float wrap_width) {
    ImFont* font = ImGui::GetFont();
    // The count is compared before line_at is called, so the index of the last measured line is
    // within the list.
    const bool stale = cache.wrap_width != wrap_width || cache.font != font || cache.gap != gap ||
                       count < cache.sizes.size() ||
                       (!cache.sizes.empty() && line_at(cache.sizes.size() - 1).size() != cache.sizes.back());
    if (stale) {
        cache.reset();
        cache.wrap_width = wrap_width;
        cache.font = font;
        cache.gap = gap;
        cache.widest_glyph = widest_glyph(font);
    }
    const float single_line = ImGui::GetTextLineHeight();
    if (cache.tops.empty()) cache.tops.push_back(0.0f);
    cache.tops.reserve(count + 1);
    cache.sizes.reserve(count);
    for (std::size_t i = cache.sizes.size(); i < count; ++i) {
        const std::string_view text = line_at(i);
        // With a widest glyph of 12, 40 bytes need at most 480 and fit a width of 500 without any
        // layout. Tabs and line breaks are not covered by that bound.
        const bool fits = static_cast<float>(text.size()) * cache.widest_glyph <= wrap_width &&
                          std::none_of(text.begin(), text.end(), [](char c) { return c == '\t' || c == '\n'; });
        float height = single_line;
        if (!fits && text.size() > LINE_PIECE_BYTES) {
            cache.long_lines.push_back(measure_pieces(i, text, wrap_width));
            height = cache.long_lines.back().tops.back();
        } else if (!fits) {
            height = wrapped_height(text, wrap_width);
        }
        cache.tops.push_back(cache.tops.back() + height + gap);
        cache.sizes.push_back(text.size());
    }
    return count == 0 ? 0.0f : cache.tops[count] - gap;
}

float draw_wrapped_lines(WrappedLines& cache, std::size_t count, const LineAt& line_at, float gap, float wrap_width) {
    const float width = std::max(1.0f, wrap_width > 0.0f ? wrap_width : ImGui::GetContentRegionAvail().x);
    const float total = measure_wrapped_lines(cache, count, line_at, gap, width);
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const ImRect clip = ImGui::GetCurrentWindow()->ClipRect;

    // The first line whose bottom is below the clip top, up to the first
    // line whose top is below the clip bottom.
    const auto first = std::upper_bound(cache.tops.begin() + 1, cache.tops.begin() + 1 + count, clip.Min.y - start.y);
    const std::size_t first_index = static_cast<std::size_t>(first - (cache.tops.begin() + 1));
    // The wrap position is relative to the window, unlike the screen coordinates used for placing
    // lines.
    const float wrap_pos = ImGui::GetCursorPosX() + width;
    ImGui::PushTextWrapPos(wrap_pos);
    auto long_line = std::ranges::lower_bound(cache.long_lines, first_index, {}, &LongLine::line);
    for (std::size_t i = first_index; i < count && start.y + cache.tops[i] < clip.Max.y; ++i) {
        const ImVec2 top(start.x, start.y + cache.tops[i]);
        const std::string_view text = line_at(i);
        while (long_line != cache.long_lines.end() && long_line->line < i) ++long_line;
        if (long_line != cache.long_lines.end() && long_line->line == i) {
            draw_pieces(*long_line, text, top, clip);
            continue;
        }
        ImGui::SetCursorScreenPos(top);
        draw_text(text);
    }
    ImGui::PopTextWrapPos();
    // One item of the full height is laid from the start, so the scroll range also counts the
    // lines that were not drawn.
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(width, total));
    return total;
}

}  // namespace pelter::ui
