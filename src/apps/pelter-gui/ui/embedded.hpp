// Files compiled into the program: the logo and the fonts.
#pragma once

#include <span>

namespace pelter::embedded {
std::span<const unsigned char> logo_png();
std::span<const unsigned char> font_sans();
std::span<const unsigned char> font_sans_bold();
std::span<const unsigned char> font_mono();
}  // namespace pelter::embedded
