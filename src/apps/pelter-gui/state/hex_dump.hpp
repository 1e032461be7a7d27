// The hex view of a binary file: offset, sixteen bytes in hex and the same
// bytes as ASCII, one line per sixteen bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace pelter {

// How much of a binary file the view shows.
inline constexpr std::size_t HEX_VIEW_BYTES = 1024;

// "00000010  00 01 02 ...  0f  |................|" for the first `limit`
// bytes, each line ended by '\n'; bytes outside printable ASCII show as '.'.
std::string hex_dump(std::span<const std::uint8_t> bytes, std::size_t limit = HEX_VIEW_BYTES);

}  // namespace pelter
