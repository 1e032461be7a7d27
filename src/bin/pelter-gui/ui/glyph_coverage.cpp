#include "glyph_coverage.hpp"

#include <imgui_internal.h>

namespace pelter::ui {
namespace {

MissingGlyphs* noting = nullptr;

}  // namespace

void MissingGlyphs::clear() {
    for (const ImWchar c : code_points) noted.reset(c);
    code_points.clear();
}

// One table look-up per character: this runs for every text in view on
// every frame.
void note_missing_glyphs(std::string_view text) {
    if (noting == nullptr || text.empty()) return;
    const ImFont* font = ImGui::GetFont();
    const char* s = text.data();
    const char* end = s + text.size();
    while (s < end) {
        unsigned int c = static_cast<unsigned char>(*s);
        if (c < 0x80) {
            ++s;
        } else {
            s += ImTextCharFromUtf8(&c, s, end);
        }
        // Control characters are line breaks and tabs to ImGui, never glyphs.
        if (c < 0x20 || c >= CODE_POINT_COUNT || noting->noted.test(c)) continue;
        if (font->FindGlyphNoFallback(static_cast<ImWchar>(c)) != nullptr) continue;
        noting->noted.set(c);
        noting->code_points.push_back(static_cast<ImWchar>(c));
    }
}

NoteMissingGlyphs::NoteMissingGlyphs(MissingGlyphs& into) : previous_(noting) { noting = &into; }

NoteMissingGlyphs::~NoteMissingGlyphs() { noting = previous_; }

}  // namespace pelter::ui
