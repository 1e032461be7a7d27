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

std::vector<std::string> parse_name_list(std::string_view unescaped);
// Sorted by name without regard to case (stable).
std::vector<SkinFile> parse_skin_files(std::string_view unescaped);
// From a reply message as run_cli returns it: the "SkinName=" field of its
// result, with "&quot;" dropped and "&amp;" read as "&" before the field is
// taken, then unquoted and trimmed; absent when empty or missing.
std::optional<std::string> parse_skin_name(std::string_view reply);

}  // namespace pelter
