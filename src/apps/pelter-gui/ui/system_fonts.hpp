// The system's font files, through fontconfig: which faces have glyphs for
// given characters, and reading a face's file for the font atlas.
#pragma once

#include <imgui.h>

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

// fontconfig's set-up, whose header the callers need not see.
struct _FcConfig;

namespace pelter::ui {

// A face of a font file and those of the asked-for code points it has.
struct SystemFontCover {
    std::string path;
    int index = 0;  // the face within a collection file
    std::vector<ImWchar> code_points;
};

// The system's fonts as fontconfig knows them: loaded at the first look-up,
// released with this object. (fontconfig's shared default set-up would
// leak some of its memory at exit.)
class SystemFonts {
public:
    // Faces of the system's scalable fonts that the atlas can read, best
    // match for a sans-serif text first, that together have as many of
    // code_points as the system has; each code point goes to the first face
    // that has it. Empty when fontconfig cannot start or knows no such face.
    std::vector<SystemFontCover> covering(std::span<const ImWchar> code_points);

private:
    struct ConfigDeleter {
        void operator()(_FcConfig* config) const;
    };
    std::unique_ptr<_FcConfig, ConfigDeleter> config_;
    bool loaded_ = false;
};

// The bytes of a font file whose face at index the atlas can read; the
// error names the file and what is wrong with it.
std::expected<std::vector<unsigned char>, std::string> read_font_face(const std::string& path, int index);

// Those of code_points that the face at index of a readable file has glyphs for.
std::vector<ImWchar> glyphs_in_face(std::span<const unsigned char> bytes, int index,
                                    std::span<const ImWchar> code_points);

}  // namespace pelter::ui
