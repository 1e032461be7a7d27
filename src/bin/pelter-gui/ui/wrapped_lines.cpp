/*
 * Lays out a long list of wrapped lines and draws only those in view. Measuring fills a cache of
 * line tops and byte sizes, and drawing searches it for the first visible line, so drawing
 * measures first. Lines added at the end cost only their own measuring, while a new width, font or
 * gap starts the cache afresh.
 */
#include "wrapped_lines.hpp"

#include <imgui_internal.h>

#include <algorithm>

namespace pelter::ui {

namespace {

// The widest advance of any glyph (tabs and line breaks aside), so that a line of n bytes (at most n
// characters) is known to fit in n * widest_glyph without measuring it.
float widest_glyph(const ImFont* font) {
    float widest = font->FallbackAdvanceX;
    for (int c = ' '; c < font->IndexAdvanceX.Size; ++c) widest = std::max(widest, font->IndexAdvanceX[c]);
    // Advances are stored for the font's own size: 8 pixels in a 16 pixel font become 9 when it is
    // drawn at 18.
    return widest * (ImGui::GetFontSize() / font->FontSize);
}

}  // namespace

void WrappedLines::reset() {
    wrap_width = -1.0f;
    font = nullptr;
    widest_glyph = 0.0f;
    tops.clear();
    sizes.clear();
}

float measure_wrapped_lines(WrappedLines& cache, std::size_t count, const LineAt& line_at, float gap,
                            float wrap_width) {
    ImFont* font = ImGui::GetFont();
    // Of the measured lines only the last is compared, and only by byte size, so a caller that
    // rewrites others has to call reset. The count is tested first, so that line_at is not asked
    // for a line that is gone.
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
    // Holds one entry more than sizes: the last is where the next line would start. Heights of 16
    // and 32 with a gap of 4 give 0, 20, 56, and a total of 56 - 4 = 52.
    if (cache.tops.empty()) cache.tops.push_back(0.0f);
    cache.tops.reserve(count + 1);
    cache.sizes.reserve(count);
    for (std::size_t i = cache.sizes.size(); i < count; ++i) {
        const std::string_view text = line_at(i);
        // Forty bytes at 9 pixels need at most 360, so in a width of 400 they fit unmeasured. Tabs
        // and line breaks are not covered by the widest advance.
        const bool fits = static_cast<float>(text.size()) * cache.widest_glyph <= wrap_width &&
                          std::none_of(text.begin(), text.end(), [](char c) { return c == '\t' || c == '\n'; });
        const float height =
            fits ? single_line : ImGui::CalcTextSize(text.data(), text.data() + text.size(), false, wrap_width).y;
        cache.tops.push_back(cache.tops.back() + height + gap);
        cache.sizes.push_back(text.size());
    }
    return count == 0 ? 0.0f : cache.tops[count] - gap;
}

float draw_wrapped_lines(WrappedLines& cache, std::size_t count, const LineAt& line_at, float gap,
                         float wrap_width) {
    const float width = std::max(1.0f, wrap_width > 0.0f ? wrap_width : ImGui::GetContentRegionAvail().x);
    const float total = measure_wrapped_lines(cache, count, line_at, gap, width);
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const ImRect clip = ImGui::GetCurrentWindow()->ClipRect;

    // The first line whose bottom is below the clip top, up to the first
    // line whose top is below the clip bottom.
    const auto first = std::upper_bound(cache.tops.begin() + 1, cache.tops.begin() + 1 + count,
                                        clip.Min.y - start.y);
    const std::size_t first_index = static_cast<std::size_t>(first - (cache.tops.begin() + 1));
    const float wrap_pos = ImGui::GetCursorPosX() + width;
    ImGui::PushTextWrapPos(wrap_pos);
    for (std::size_t i = first_index; i < count && start.y + cache.tops[i] < clip.Max.y; ++i) {
        ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + cache.tops[i]));
        const std::string_view text = line_at(i);
        ImGui::TextUnformatted(text.data(), text.data() + text.size());
    }
    ImGui::PopTextWrapPos();
    // One item of the full size, from the start, makes the parent's scroll range include the lines
    // that were not drawn.
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(width, total));
    return total;
}

}  // namespace pelter::ui
