// Bytes to UTF-8 text, each invalid sequence replaced by U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace pelter::ui {

// Every maximal ill-formed subsequence becomes one U+FFFD, the usual
// (WHATWG and Unicode "best practice") rule.
std::string utf8_lossy(std::string_view bytes);

}  // namespace pelter::ui
