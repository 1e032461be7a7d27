/*
 * Sorts a file's bytes into picture, text or other, without looking at its name. file_kind asks
 * image_format first, which compares the leading bytes with known signatures, and only then tests
 * what is left for text. Nothing here keeps state or changes the bytes.
 */
#include "apps/pelter-gui/state/file_kind.hpp"

#include "pelter/utf8.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace pelter {
namespace {

// The size is checked first, so the comparison never reads past a short file. The cast matters for
// signature bytes such as 0x89, which are negative where char is signed and would not equal the
// unsigned byte.
bool starts_with(std::span<const std::uint8_t> bytes, std::string_view signature) {
    return bytes.size() >= signature.size() &&
           std::equal(signature.begin(), signature.end(), bytes.begin(),
                      [](char s, std::uint8_t b) { return static_cast<std::uint8_t>(s) == b; });
}

// The caller must make sure that four bytes exist from `at` on. The bytes 28 00 00 00 give 40.
// Each is widened before its shift, since a byte of 0x80 or more shifted by 24 as a signed int
// would reach the sign bit.
std::uint32_t little_endian_32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// "BM" alone starts many a text; a bitmap also has one of the known sizes of
// its info header right after the 14-byte file header.
bool is_bitmap(std::span<const std::uint8_t> bytes) {
    constexpr std::size_t INFO_SIZE_AT = 14;
    // The size field fills bytes 14 to 17, so at least 18 bytes are needed before it can be read.
    if (!starts_with(bytes, "BM") || bytes.size() < INFO_SIZE_AT + 4) return false;
    constexpr std::array<std::uint32_t, 6> INFO_SIZES{12, 40, 52, 56, 108, 124};
    return std::ranges::find(INFO_SIZES, little_endian_32(bytes, INFO_SIZE_AT)) != INFO_SIZES.end();
}

}  // namespace

std::optional<ImageFormat> image_format(std::span<const std::uint8_t> bytes) {
    using namespace std::string_view_literals;
    if (starts_with(bytes, "\x89PNG\r\n\x1a\n"sv)) return ImageFormat::Png;
    if (starts_with(bytes, "\xff\xd8\xff"sv)) return ImageFormat::Jpeg;
    if (starts_with(bytes, "GIF87a"sv) || starts_with(bytes, "GIF89a"sv)) return ImageFormat::Gif;
    if (is_bitmap(bytes)) return ImageFormat::Bmp;
    return std::nullopt;
}

FileKind file_kind(std::span<const std::uint8_t> bytes) {
    // Comes before the text tests, because pictures commonly hold zero bytes and would otherwise
    // end up as Binary.
    if (image_format(bytes)) return FileKind::Image;
    // A zero byte is valid UTF-8, so it needs a test of its own before the one below.
    if (std::ranges::find(bytes, std::uint8_t{0}) != bytes.end()) return FileKind::Binary;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return is_valid_utf8(text) ? FileKind::Text : FileKind::Binary;
}

}  // namespace pelter
