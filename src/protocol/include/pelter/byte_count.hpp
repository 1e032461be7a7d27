// Byte counts as the programs' options take them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pelter {

// Decimal digits with an optional K, M or G suffix (powers of 1024); absent
// for anything else and for a count beyond 64 bits.
std::optional<std::uint64_t> parse_byte_count(std::string_view text);

}  // namespace pelter
