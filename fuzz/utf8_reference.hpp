// A second, deliberately different UTF-8 validator for the fuzz targets to
// check the library's against: it works on the code-point range that a
// prefix can still reach instead of on per-byte ranges.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace fuzz {

struct Utf8Fault {
    std::size_t index;   // where the ill-formed sequence starts
    std::size_t length;  // its maximal subpart: the bytes that could still have begun a character
    bool truncated;      // ill-formed only because the text ends inside it
};

// The first fault, or absent for well-formed UTF-8.
std::optional<Utf8Fault> first_utf8_fault(std::string_view text);

// The error text that pelter::check_utf8 documents for `fault`.
std::string utf8_fault_text(const Utf8Fault& fault);

}  // namespace fuzz
