/*
 * Collects the characters the current font cannot draw into whichever set a NoteMissingGlyphs
 * scope has installed through `noting`. Both noting functions do nothing while no scope is alive,
 * so drawing code can call them without being handed the set. The bitset keeps a character from
 * being listed twice, and the vector keeps the order.
 */
#include "apps/pelter-gui/ui/glyph_coverage.hpp"

#include <imgui_internal.h>

namespace pelter::ui {
namespace {

MissingGlyphs* noting = nullptr;

}  // namespace

void MissingGlyphs::clear() {
    // Resets just the bits that were set, found through the list, so the list must be emptied
    // last.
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
        // The plain look-up would return the font's fallback glyph and hide the gap.
        if (font->FindGlyphNoFallback(static_cast<ImWchar>(c)) != nullptr) continue;
        noting->noted.set(c);
        noting->code_points.push_back(static_cast<ImWchar>(c));
    }
}

void note_listed_names(const PelterApp& app) {
    if (noting == nullptr) return;
    for (const std::string& skin : app.skins) note_missing_glyphs(skin);
    for (const SkinFile& file : app.files) note_missing_glyphs(file.name);
    if (!app.defaults) return;
    note_missing_glyphs(app.defaults->server_default.value_or(""));
    for (const std::string& skin : app.defaults->skins) note_missing_glyphs(skin);
    for (const DomainSkin& domain : app.defaults->domains) {
        note_missing_glyphs(domain.domain);
        note_missing_glyphs(domain.skin.value_or(""));
    }
}

// The set installed before is kept and put back by the destructor, so scopes may nest.
NoteMissingGlyphs::NoteMissingGlyphs(MissingGlyphs& into) : previous_(noting) { noting = &into; }

NoteMissingGlyphs::~NoteMissingGlyphs() { noting = previous_; }

}  // namespace pelter::ui
