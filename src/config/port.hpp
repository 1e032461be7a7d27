// The port a person types.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pelter {

// The form's port rule: an optional "+", then decimal digits, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace pelter
