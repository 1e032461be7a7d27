// Escaping and un-escaping of the protocol's two text layers (XML messages
// and server command texts), and the small value helpers used on results.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelter {

// & < > " ' become entities, in that order (so produced entities stay single).
std::string xml_escape(std::string_view text);

// Backslashes doubled, then double quotes preceded by a backslash. Adds no quotes.
std::string cli_quote(std::string_view text);

// The XML text of a result decoded in one pass: the five entities (&lt; &gt;
// &amp; &quot; &apos;) and character references (&#NN; and &#xHH;). A
// reference to no character (zero, a surrogate, above U+10FFFF), an unknown
// entity and a bare "&" stay as they are, so nothing of the text is lost.
std::string unescape_result(std::string_view text);

// The position of the first `what` in `text` from `from` on that does not lie
// inside a double-quoted string of the result notation (where a backslash
// escapes the next byte; a string that is not closed runs to the end), or npos.
std::size_t find_unquoted(std::string_view text, std::string_view what, std::size_t from = 0);

// The value after the first occurrence of `key` outside double-quoted
// strings, up to the next ";" outside them (or the end), trimmed of white
// space; quotes and escapes are left in the value. Absent when the key does
// not occur.
std::optional<std::string> field_value(std::string_view text, std::string_view key);

// Unicode White_Space: tab, LF, VT, FF, CR, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// `text` without white space at both ends (text must be UTF-8).
std::string_view trim(std::string_view text);

// The full Unicode lower-case mapping of UTF-8 text (ICU).
std::string to_lower(std::string_view text);

}  // namespace pelter
