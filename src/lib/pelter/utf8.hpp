// UTF-8 validation with a description of the first fault.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace pelter {

// Succeeds for valid UTF-8. Otherwise the error is "invalid utf-8 sequence of
// N bytes from index I" (N: length of the invalid prefix, the maximal subpart,
// starting at byte I) or "incomplete utf-8 byte sequence from index I" when
// the text ends inside a sequence.
std::expected<void, std::string> check_utf8(std::string_view text);

}  // namespace pelter
