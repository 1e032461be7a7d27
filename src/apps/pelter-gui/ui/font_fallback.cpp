#include "apps/pelter-gui/ui/font_fallback.hpp"

#include <algorithm>

namespace pelter::ui {
namespace {

// Those of missing not looked up before, as many as there is room for; all
// of them count as looked up from now on.
std::vector<ImWchar> not_looked_up(FontFallback& fallback, std::span<const ImWchar> missing) {
    std::vector<ImWchar> wanted;
    for (const ImWchar c : missing) {
        if (fallback.looked_up.test(c)) continue;
        fallback.looked_up.set(c);
        if (fallback.glyph_count + wanted.size() < MAX_FALLBACK_GLYPHS) wanted.push_back(c);
    }
    return wanted;
}

// The face of the file at path and index, read now if it is new; nullptr
// when its file cannot be used.
FallbackFace* face_of(FontFallback& fallback, const SystemFontCover& cover) {
    const auto known = std::ranges::find_if(fallback.faces, [&cover](const FallbackFace& face) {
        return face.path == cover.path && face.index == cover.index;
    });
    if (known != fallback.faces.end()) return &*known;
    auto bytes = read_font_face(cover.path, cover.index);
    if (!bytes) return nullptr;
    fallback.faces.push_back(FallbackFace{cover.path, cover.index, std::move(*bytes), {}, {}});
    return &fallback.faces.back();
}

bool add_to_face(FallbackFace& face, std::span<const ImWchar> code_points) {
    const std::vector<ImWchar> found = glyphs_in_face(face.bytes, face.index, code_points);
    if (found.empty()) return false;
    face.code_points.insert(face.code_points.end(), found.begin(), found.end());
    std::ranges::sort(face.code_points);
    face.ranges = glyph_ranges(face.code_points);
    return true;
}

}  // namespace

bool add_fallback_glyphs(FontFallback& fallback, std::span<const ImWchar> missing) {
    const std::vector<ImWchar> wanted = not_looked_up(fallback, missing);
    if (wanted.empty()) return false;
    ++fallback.lookups;
    bool added = false;
    for (const SystemFontCover& cover : fallback.system_fonts.covering(wanted)) {
        FallbackFace* face = face_of(fallback, cover);
        if (face == nullptr) continue;
        const std::size_t before = face->code_points.size();
        if (!add_to_face(*face, cover.code_points)) continue;
        fallback.glyph_count += face->code_points.size() - before;
        added = true;
    }
    return added;
}

}  // namespace pelter::ui
