// Matching of replies to requests (shared by the session and command units).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelter {

// id="N": the text by which a message belongs to request N.
std::string reply_marker(std::string_view id);

// The characters between errorText=" and the next double quote, unchanged;
// absent when the message carries no complete error text.
std::optional<std::string> error_text_of(std::string_view reply);

// The literal pieces of a template around its "{}" placeholders: n holes give
// n + 1 pieces.
std::vector<std::string_view> template_pieces(std::string_view pattern);

}  // namespace pelter
