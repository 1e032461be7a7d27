// Text from a server on its way to a terminal. A name or an error text may
// hold anything: escape sequences that retitle the window or rewrite the line,
// characters that reverse the text around them or cannot be seen at all, bytes
// that are not UTF-8. Everything pelter prints that it did not write itself
// goes through terminal_text (plain output and the lines on standard error) or
// json_string (--json), which show such characters instead of passing them on.
#pragma once

#include <string>
#include <string_view>

namespace pelter {

// True for a character a terminal would act on or that would not be seen:
// C0 controls, DEL, C1 controls (U+0080-U+009F), bidirectional controls
// (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069), line and paragraph
// separators (U+2028, U+2029), and the invisible ones: zero-width and other
// format characters, fillers, variation selectors and tags.
bool is_hidden_character(char32_t c);

// `text` on one line, every character it shows is visible and stands for
// itself, and the original can be read back unambiguously:
//   \\ a backslash, \e ESC, \t \n \r, \xHH another C0 control or DEL,
//   \xHH each byte that is not part of valid UTF-8,
//   \xc2\xHH a C1 control (its two bytes, as a lone C1 byte would show),
//   \uXXXX or \UXXXXXXXX another hidden character (lower-case hex).
// Everything else, valid UTF-8 included, stays as it is.
std::string terminal_text(std::string_view text);

// A JSON string literal, quotes included, that gives back exactly the text:
// hidden characters are written as \uXXXX (pairs of surrogate escapes above
// U+FFFF), so the literal is also safe on a terminal. Bytes that are not
// UTF-8 cannot be held by a JSON string: each ill-formed sequence becomes
// U+FFFD, as everywhere else in the program.
std::string json_string(std::string_view text);

}  // namespace pelter
