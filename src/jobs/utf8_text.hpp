// UTF-8 checks for texts that come from files or the file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pelter {

// The first `max_scalar_values` characters of `bytes` (all of them if fewer),
// or absent when `bytes` as a whole is not valid UTF-8.
std::optional<std::string> valid_utf8_prefix(std::span<const std::uint8_t> bytes,
                                             std::size_t max_scalar_values);

bool is_valid_utf8(std::string_view text);

// `bytes` as UTF-8 text; every ill-formed sequence (each maximal invalid
// subpart) becomes U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace pelter
