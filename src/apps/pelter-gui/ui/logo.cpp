/*
 * Hands out the embedded logo's bytes and decodes PNG bytes to RGBA pixels, or to an error text
 * starting with "png: ".
 */
#include "apps/pelter-gui/ui/logo.hpp"

#include "apps/pelter-gui/ui/embedded.hpp"

#include <stb_image.h>

#include <cstring>
#include <memory>

namespace pelter::ui {

std::span<const unsigned char> logo_png() { return embedded::logo_png(); }

std::expected<RgbaImage, std::string> decode_png(std::span<const unsigned char> png) {
    int width = 0;
    int height = 0;
    int channels = 0;
    std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> pixels(
        stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &width, &height, &channels, 4),
        &stbi_image_free);
    if (!pixels) return std::unexpected(std::string("png: ") + stbi_failure_reason());
    RgbaImage image{width, height, {}};
    // The cast makes the whole product a size_t; the 4 matches the channels requested from the
    // decoder, whatever `channels` reports.
    image.pixels.assign(pixels.get(), pixels.get() + static_cast<std::size_t>(width) * height * 4);
    return image;
}

}  // namespace pelter::ui
