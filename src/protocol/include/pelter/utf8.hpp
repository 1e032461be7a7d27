// UTF-8 validation, with a description of the first fault for the protocol's
// messages, and the checks and conversions used on file contents and paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pelter {

// Succeeds for valid UTF-8. Otherwise the error is "invalid utf-8 sequence of
// N bytes from index I" (N: length of the invalid prefix, the maximal subpart,
// starting at byte I) or "incomplete utf-8 byte sequence from index I" when
// the text ends inside a sequence.
std::expected<void, std::string> check_utf8(std::string_view text);

bool is_valid_utf8(std::string_view text);

// check_utf8 for a text that comes a piece at a time: the same fault, with
// the same index, wherever the pieces are cut.
class Utf8Stream {
public:
    void feed(std::string_view piece);
    // After the last piece: as check_utf8 of the whole text.
    std::expected<void, std::string> finish() const;

private:
    std::uint64_t offset_ = 0;  // the index of the next byte not yet taken (carry_ included)
    std::string carry_;         // a sequence the last piece ended inside
    std::optional<std::string> fault_;
};

// The first `max_scalar_values` characters of `bytes` (all of them if fewer),
// or absent when `bytes` as a whole is not valid UTF-8.
std::optional<std::string> valid_utf8_prefix(std::span<const std::uint8_t> bytes, std::size_t max_scalar_values);

// `bytes` as UTF-8 text; every ill-formed sequence (each maximal invalid
// subpart) becomes U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of the scalar value `code` (not a surrogate, at most U+10FFFF).
void append_utf8(char32_t code, std::string& out);

}  // namespace pelter
