// RFC 4648 Base64 (standard alphabet, "=" padding) through OpenSSL's EVP codec.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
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

// base64_decode_ignoring_white_space for a text that comes a piece at a
// time: the same bytes and the same faults, at the same offsets, wherever
// the pieces are cut; only a few KiB are held besides the bytes decoded.
class Base64Stream {
public:
    Base64Stream();
    Base64Stream(Base64Stream&&) noexcept;
    Base64Stream& operator=(Base64Stream&&) noexcept;
    Base64Stream(const Base64Stream&) = delete;
    Base64Stream& operator=(const Base64Stream&) = delete;
    ~Base64Stream();

    // Decodes the next piece of the text. After the first fault the rest is
    // not looked at: finish() names it.
    void feed(std::string_view text);
    // The bytes decoded so far and not yet taken: the caller writes them
    // out and clears it.
    Bytes& output() noexcept;
    bool failed() const noexcept;
    // After the last piece: the last bytes go to output(), or the fault.
    std::expected<void, std::string> finish();

    struct State;  // the decoder and what a piece left unfinished; base64.cpp

private:
    std::unique_ptr<State> state_;
};

}  // namespace pelter
