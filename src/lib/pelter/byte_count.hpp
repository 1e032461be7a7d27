// Byte counts as the programs' options take them and as people read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelter {

// Decimal digits with an optional K, M or G suffix (powers of 1024); absent
// for anything else and for a count beyond 64 bits.
std::optional<std::uint64_t> parse_byte_count(std::string_view text);

// A size for reading at a glance: "0 B" to "1023 B", then one decimal in the
// largest binary unit that keeps the number at 1 or more ("1.5 KiB",
// "12.0 MiB", "3.2 GiB", up to TiB).
std::string byte_size_text(std::uint64_t bytes);

}  // namespace pelter
