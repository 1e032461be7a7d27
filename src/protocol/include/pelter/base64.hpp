// RFC 4648 Base64 (standard alphabet, "=" padding) through OpenSSL's EVP codec.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelter {

using Bytes = std::vector<std::uint8_t>;

std::size_t base64_encoded_size(std::size_t byte_count);

// Appends the Base64 text of `bytes` (one line, padded) to `out`.
void base64_encode_append(std::span<const std::uint8_t> bytes, std::string& out);

std::string base64_encode(std::span<const std::uint8_t> bytes);

// Decodes Base64 text without white space. The error names the fault:
// "invalid character 'X' at offset N", "invalid length", "invalid padding",
// "invalid last symbol 'X' at offset N" (unused bits not zero). Offsets count
// bytes of the text; a byte that is not printable ASCII is shown as \xNN.
std::expected<Bytes, std::string> base64_decode(std::string_view text);

// As base64_decode for the text with every white-space character (Unicode
// White_Space) removed; offsets count bytes of that stripped text. Decodes in
// one pass, without a stripped copy.
std::expected<Bytes, std::string> base64_decode_ignoring_white_space(std::string_view text);

}  // namespace pelter
