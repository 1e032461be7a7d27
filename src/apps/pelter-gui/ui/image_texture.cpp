/*
 * Decodes a picture file to RGBA within size limits and holds the result as one texture.
 * ImageTexture::show() runs decode_image() and passes the pixels to the maker's upload; clear()
 * gives the texture back through release. The read number decides whether there is anything to do,
 * so show() can be called again for the same read at little cost.
 */
#include "apps/pelter-gui/ui/image_texture.hpp"

#include "pelter/units.hpp"

#include <stb_image.h>

#include <climits>
#include <memory>
#include <utility>

namespace pelter::ui {
namespace {

std::string size_words(int width, int height) { return std::to_string(width) + " \u00d7 " + std::to_string(height); }

}  // namespace

std::expected<RgbaImage, std::string> decode_image(std::span<const std::uint8_t> bytes, ImageLimits limits) {
    // stb_image takes the length as an int, so a longer buffer is refused before the cast.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX))
        return std::unexpected(std::string("picture too big to decode"));
    const int length = static_cast<int>(bytes.size());
    int width = 0;
    int height = 0;
    int channels = 0;
    // The header alone first: the size is judged before any pixel is allocated.
    if (stbi_info_from_memory(bytes.data(), length, &width, &height, &channels) == 0 || width <= 0 || height <= 0) {
        return std::unexpected(std::string("cannot decode the picture: ") + stbi_failure_reason());
    }
    // Widened before multiplying: two positive ints times 4 still fit in 64 bits. By default 4096
    // x 4096 gives 67108864 bytes, exactly the limit, and passes; 8192 x 8192 is within the side
    // limit but gives 268435456 and is refused.
    const std::uint64_t pixel_bytes = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4;
    if (width > limits.max_side || height > limits.max_side || pixel_bytes > limits.max_pixel_bytes) {
        return std::unexpected("picture not shown: " + size_words(width, height) + " pixels is more than " +
                               size_words(limits.max_side, limits.max_side) + " or " +
                               size_text(limits.max_pixel_bytes) + " of pixels");
    }
    // The final 4 asks for RGBA whatever the file holds, which the four-byte size above relies on.
    std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> pixels(
        stbi_load_from_memory(bytes.data(), length, &width, &height, &channels, 4), &stbi_image_free);
    if (!pixels) return std::unexpected(std::string("cannot decode the picture: ") + stbi_failure_reason());
    // The decoder reads the same header; a size that differs is a file not to trust.
    if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4 != pixel_bytes) {
        return std::unexpected(std::string("cannot decode the picture: its size changed while decoding"));
    }
    RgbaImage image{width, height, {}};
    image.pixels.assign(pixels.get(), pixels.get() + pixel_bytes);
    return image;
}

ImageTexture& ImageTexture::operator=(ImageTexture&& other) noexcept {
    if (this == &other) return *this;
    // The old texture has to go through the old maker's release, so this comes before maker_ is
    // replaced.
    clear();
    maker_ = std::move(other.maker_);
    read_ = std::exchange(other.read_, std::nullopt);
    // Leaves nullptr behind, so the other object's destructor does not release the texture now
    // owned here.
    texture_ = std::exchange(other.texture_, nullptr);
    width_ = std::exchange(other.width_, 0);
    height_ = std::exchange(other.height_, 0);
    error_ = std::exchange(other.error_, std::nullopt);
    return *this;
}

void ImageTexture::show(std::uint64_t read, std::span<const std::uint8_t> bytes) {
    if (read == read_) return;
    clear();
    // Set before decoding, so a picture that fails is remembered with its error and not decoded
    // again on the next call.
    read_ = read;
    std::expected<RgbaImage, std::string> image = decode_image(bytes);
    if (!image) {
        error_ = std::move(image.error());
        return;
    }
    width_ = image->width;
    height_ = image->height;
    // Without an uploader the size is still known while the texture stays nullptr.
    if (maker_.upload) texture_ = maker_.upload(*image);
}

void ImageTexture::clear() {
    if (texture_ != nullptr && maker_.release) maker_.release(texture_);
    texture_ = nullptr;
    read_.reset();
    width_ = 0;
    height_ = 0;
    error_.reset();
}

}  // namespace pelter::ui
