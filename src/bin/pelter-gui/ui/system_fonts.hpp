// The system's font files, through fontconfig: which faces have glyphs for
// given characters, and reading a face's file for the font atlas.
#pragma once

#include <imgui.h>

#include <expected>
#include <span>
#include <string>
#include <vector>

namespace pelter::ui {

// A face of a font file and those of the asked-for code points it has.
struct SystemFontCover {
    std::string path;
    int index = 0;  // the face within a collection file
    std::vector<ImWchar> code_points;
};

// Faces of the system's scalable fonts that the atlas can read, best match
// for a sans-serif text first, that together have as many of code_points as
// the system has; each code point goes to the first face that has it. Empty
// when fontconfig cannot start or knows no such face.
std::vector<SystemFontCover> find_system_fonts(std::span<const ImWchar> code_points);

// The bytes of a font file whose face at index the atlas can read; the
// error names the file and what is wrong with it.
std::expected<std::vector<unsigned char>, std::string> read_font_face(const std::string& path, int index);

// Those of code_points that the face at index of a readable file has glyphs for.
std::vector<ImWchar> glyphs_in_face(std::span<const unsigned char> bytes, int index,
                                    std::span<const ImWchar> code_points);

}  // namespace pelter::ui
