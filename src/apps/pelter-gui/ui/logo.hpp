// The logo compiled into the program (LOGO_PNG), decoded to RGBA pixels.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace pelter::ui {

struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 4 bytes, rows top first
};

std::span<const unsigned char> logo_png();

std::expected<RgbaImage, std::string> decode_png(std::span<const unsigned char> png);

}  // namespace pelter::ui
