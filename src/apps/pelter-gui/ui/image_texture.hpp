// The picture of the viewed file: decoded within limits that a hostile header
// cannot push past, and kept as a texture until the view shows another file.
#pragma once

#include "apps/pelter-gui/ui/logo.hpp"

#include <imgui.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace pelter::ui {

// The largest picture decoded: a header may claim any size, and the pixels
// would be allocated before a byte of them is read.
struct ImageLimits {
    int max_side = 8192;
    std::uint64_t max_pixel_bytes = std::uint64_t{64} << 20;  // RGBA, four bytes a pixel
};

// The picture as RGBA pixels; the error is a line for the view: the size
// refused, or why the bytes are no picture.
std::expected<RgbaImage, std::string> decode_image(std::span<const std::uint8_t> bytes, ImageLimits limits = {});

// Makes and frees textures: OpenGL in the window; absent in headless frames,
// which draw the picture's place without its pixels.
struct TextureMaker {
    std::function<ImTextureID(const RgbaImage&)> upload;
    std::function<void(ImTextureID)> release;
};

class ImageTexture {
public:
    ImageTexture() = default;
    explicit ImageTexture(TextureMaker maker) : maker_(std::move(maker)) {}
    ImageTexture(const ImageTexture&) = delete;
    ImageTexture& operator=(const ImageTexture&) = delete;
    ImageTexture& operator=(ImageTexture&& other) noexcept;
    ~ImageTexture() { clear(); }

    // Decodes and uploads the picture of read number `read` unless it is the
    // one held; the one held before is freed first.
    void show(std::uint64_t read, std::span<const std::uint8_t> bytes);
    // Frees the texture (the view shows no picture now).
    void clear();

    std::optional<std::uint64_t> read() const { return read_; }
    ImTextureID texture() const { return texture_; }
    int width() const { return width_; }
    int height() const { return height_; }
    // Why the picture cannot be drawn; nullopt when it can.
    const std::optional<std::string>& error() const { return error_; }

private:
    TextureMaker maker_;
    std::optional<std::uint64_t> read_;  // the read whose picture is held
    ImTextureID texture_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    std::optional<std::string> error_;
};

}  // namespace pelter::ui
