// What a file read from a skin is, for the file view: text, a picture the
// window can draw, or other bytes. Decided by the bytes alone: a name's
// extension says what a file was meant to be, not what it holds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace pelter {

enum class FileKind { Text, Image, Binary };

enum class ImageFormat { Png, Jpeg, Gif, Bmp };

// The picture format whose signature the bytes start with, if any.
std::optional<ImageFormat> image_format(std::span<const std::uint8_t> bytes);

// An image by its signature; else text when the bytes are valid UTF-8 with
// no NUL byte (an empty file is text); else binary.
FileKind file_kind(std::span<const std::uint8_t> bytes);

}  // namespace pelter
