// The ignore-rule matcher that every walk uses against a plain backtracking
// one (ignore_match_reference.hpp): a pattern and a path, each as the input
// gives them, must match exactly when the reference says they do, alone and
// as a rule of an ignore file. Inputs are short, so that the reference,
// exponential in the stars, stays quick.
#include "fuzz_check.hpp"
#include "ignore_match_reference.hpp"

#include "local/ignore_rules.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

constexpr std::size_t MAX_PATTERN = 14;
constexpr std::size_t MAX_PATH = 24;

// Whether `rule` alone excludes `path`, worked out with the reference: a
// pattern without a "/" inside is matched against the last component, and
// a matching "!" rule excludes nothing.
bool reference_excludes(const pelter::IgnoreRule& rule, std::string_view path, bool is_folder) {
    if (rule.folders_only && !is_folder) return false;
    const std::size_t slash = path.rfind('/');
    const std::string_view matched = rule.anchored || slash == std::string_view::npos ? path : path.substr(slash + 1);
    return fuzz::reference_match(rule.pattern, matched) && !rule.negated;
}

}  // namespace

// Input: the pattern, a zero byte, the path; the first byte of the path
// says whether it is a folder.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    if (split == std::string_view::npos) return 0;
    const std::string_view pattern = input.substr(0, split);
    std::string_view path = input.substr(split + 1);
    if (pattern.size() > MAX_PATTERN || path.size() > MAX_PATH + 1) return 0;
    const bool is_folder = !path.empty() && (static_cast<unsigned char>(path.front()) & 1) != 0;
    if (!path.empty()) path.remove_prefix(1);

    FUZZ_CHECK(pelter::matches_pattern(pattern, path) == fuzz::reference_match(pattern, path));
    if (const auto rule = pelter::parse_ignore_pattern(pattern)) {
        FUZZ_CHECK(pelter::excluded_by_rules({*rule}, path, is_folder) == reference_excludes(*rule, path, is_folder));
    }
    return 0;
}
