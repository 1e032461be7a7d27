// Forgiving readers of the server's result notation: name lists, a skin's
// file dictionary and the skin name of a settings reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelter {

struct SkinFile {
    std::string name;
    std::optional<std::uint64_t> size;
    bool operator==(const SkinFile&) const = default;
};

// The readers take strings of the notation whole: a double-quoted string with
// its escapes (\" \\ \n \r \t \xHH; any other escape stays as written),
// so that "," "=" ";" "{" "}" "(" ")" inside it are text; a string that is
// not closed runs to the end. Bare text is read as written, trimmed of white
// space at its ends. "unescaped" texts have been through unescape_result.

// (a, "b c",,d): the non-empty names in order.
std::vector<std::string> parse_name_list(std::string_view unescaped);

// A skin's file dictionary, and how many of its entries could not be read as
// a file (a key without a dictionary value, an empty key, text without "=").
struct SkinFileListing {
    std::vector<SkinFile> files;  // sorted as parse_skin_files sorts
    std::size_t unreadable_entries = 0;
};
SkinFileListing parse_skin_file_listing(std::string_view unescaped);

// Sorted by name without regard to case (stable).
std::vector<SkinFile> parse_skin_files(std::string_view unescaped);

// From a reply message as run_cli returns it: the "SkinName=" field of its
// result (entities decoded first), read as a string of the notation up to
// the next ";" outside quotes; absent when empty or missing.
std::optional<std::string> parse_skin_name(std::string_view reply);

}  // namespace pelter
