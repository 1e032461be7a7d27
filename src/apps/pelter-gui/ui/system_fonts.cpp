/*
 * Finds, through fontconfig, which font files can supply a set of characters, and checks with
 * stb_truetype that a face can be opened. SystemFonts::covering loads the configuration once, gets
 * a sorted list of faces, drops those the atlas cannot draw and shares the code points out among
 * the rest. The path and index in each result are what read_font_face takes, and the bytes it
 * returns can go to glyphs_in_face. Objects that fontconfig creates are held in unique_ptrs, while
 * strings and character sets read from a pattern stay the pattern's and are not freed here.
 */
#include "apps/pelter-gui/ui/system_fonts.hpp"

#include <fontconfig/fontconfig.h>
#include <stb_truetype.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>

namespace pelter::ui {
namespace {

// fontconfig objects must go back through their own destroy functions; these deleters let every
// early return in sorted_faces release what it holds.
struct PatternDeleter {
    void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
struct CharSetDeleter {
    void operator()(FcCharSet* c) const { FcCharSetDestroy(c); }
};
struct FontSetDeleter {
    void operator()(FcFontSet* s) const { FcFontSetDestroy(s); }
};
using Pattern = std::unique_ptr<FcPattern, PatternDeleter>;
using CharSet = std::unique_ptr<FcCharSet, CharSetDeleter>;
using FontSet = std::unique_ptr<FcFontSet, FontSetDeleter>;

// The sans-serif faces that cover code_points, best first, without those
// that add nothing to the ones before them.
FontSet sorted_faces(FcConfig* config, std::span<const ImWchar> code_points) {
    CharSet wanted(FcCharSetCreate());
    Pattern pattern(FcPatternCreate());
    if (!wanted || !pattern) return nullptr;
    for (const ImWchar c : code_points) FcCharSetAddChar(wanted.get(), c);
    FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
    FcPatternAddCharSet(pattern.get(), FC_CHARSET, wanted.get());
    FcPatternAddBool(pattern.get(), FC_SCALABLE, FcTrue);
    // The configuration's rules are applied before the defaults, the order fontconfig expects
    // before a sort; the defaults fill in only what is still unset.
    if (!FcConfigSubstitute(config, pattern.get(), FcMatchPattern)) return nullptr;
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    // The first FcTrue asks for trimming, which drops faces that add no characters to the earlier
    // ones. The caller owns the set, and with it the patterns inside.
    return FontSet(FcFontSort(config, pattern.get(), FcTrue, nullptr, &result));
}

// Outline fonts only: the atlas rasterises TrueType and CFF outlines, and
// colour fonts hold bitmaps it cannot draw.
bool atlas_can_draw(const FcPattern* face) {
    FcBool scalable = FcFalse;
    FcBool colour = FcFalse;
    FcChar8* format = nullptr;
    // A face that does not say it is scalable is refused, whereas one that says nothing about
    // colour passes the next test.
    if (FcPatternGetBool(face, FC_SCALABLE, 0, &scalable) != FcResultMatch || !scalable) return false;
    if (FcPatternGetBool(face, FC_COLOR, 0, &colour) == FcResultMatch && colour) return false;
    if (FcPatternGetString(face, FC_FONTFORMAT, 0, &format) != FcResultMatch) return false;
    const std::string_view name(reinterpret_cast<const char*>(format));
    return name == "TrueType" || name == "CFF";
}

}  // namespace

// Defined here because the header only declares _FcConfig and does not include fontconfig.
void SystemFonts::ConfigDeleter::operator()(FcConfig* config) const { FcConfigDestroy(config); }

std::vector<SystemFontCover> SystemFonts::covering(std::span<const ImWchar> code_points) {
    std::vector<SystemFontCover> covers;
    if (code_points.empty()) return covers;
    if (!loaded_) {
        config_.reset(FcInitLoadConfigAndFonts());
        // Set even when loading failed, so that a failure is not tried again at each look-up;
        // config_ then stays null and the result is empty.
        loaded_ = true;
    }
    if (!config_) return covers;
    const FontSet faces = sorted_faces(config_.get(), code_points);
    if (!faces) return covers;
    // Code points no face has taken yet; the loop ends early once none are left.
    std::vector<ImWchar> left(code_points.begin(), code_points.end());
    for (int i = 0; i < faces->nfont && !left.empty(); ++i) {
        const FcPattern* face = faces->fonts[i];
        FcChar8* file = nullptr;
        int index = 0;
        FcCharSet* charset = nullptr;
        if (!atlas_can_draw(face) || FcPatternGetString(face, FC_FILE, 0, &file) != FcResultMatch ||
            FcPatternGetCharSet(face, FC_CHARSET, 0, &charset) != FcResultMatch) {
            continue;
        }
        // The result is not checked: a face without an index keeps 0, the first face in the file.
        FcPatternGetInteger(face, FC_INDEX, 0, &index);
        SystemFontCover cover{reinterpret_cast<const char*>(file), index, {}};
        // Moves each code point the face has from left to cover, so none is given out twice.
        // Wanting A, B and C, a first face with A and C leaves B for the next; a face that takes
        // nothing is not added.
        std::erase_if(left, [&](ImWchar c) {
            if (!FcCharSetHasChar(charset, c)) return false;
            cover.code_points.push_back(c);
            return true;
        });
        if (!cover.code_points.empty()) covers.push_back(std::move(cover));
    }
    return covers;
}

std::expected<std::vector<unsigned char>, std::string> read_font_face(const std::string& path, int index) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("cannot open " + path);
    std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return std::unexpected("cannot read " + path);
    // ImGui asserts on a face it cannot open, so the face is tried here first.
    // Smaller than a font's table directory, it would be read past its end.
    constexpr std::size_t SMALLEST_FONT = 12;
    stbtt_fontinfo info;
    // The offset is negative for a file that is too short or an index it does not have. The test
    // below checks it first, so stbtt_InitFont never sees a negative offset.
    const int offset = bytes.size() < SMALLEST_FONT ? -1 : stbtt_GetFontOffsetForIndex(bytes.data(), index);
    if (offset < 0 || !stbtt_InitFont(&info, bytes.data(), offset)) {
        return std::unexpected("no readable face " + std::to_string(index) + " in " + path);
    }
    return bytes;
}

// Expects bytes that read_font_face accepted: only emptiness is checked here, not the minimum
// size. A face that cannot be opened gives an empty list, and found code points keep their order.
std::vector<ImWchar> glyphs_in_face(std::span<const unsigned char> bytes, int index,
                                    std::span<const ImWchar> code_points) {
    std::vector<ImWchar> found;
    stbtt_fontinfo info;
    const int offset = bytes.empty() ? -1 : stbtt_GetFontOffsetForIndex(bytes.data(), index);
    if (offset < 0 || !stbtt_InitFont(&info, bytes.data(), offset)) return found;
    // Glyph 0 is the font's "missing character" box, so it counts as not found.
    std::ranges::copy_if(code_points, std::back_inserter(found),
                         [&info](ImWchar c) { return stbtt_FindGlyphIndex(&info, c) != 0; });
    return found;
}

}  // namespace pelter::ui
