// data_block: a decoded block is exactly what its text encodes (Base64 here
// has one spelling per byte string, so encoding the bytes again gives the
// text without its white space), and any bytes survive being encoded into a
// block, with or without white space between the symbols.
#include "fuzz_check.hpp"

#include "pelter/base64.hpp"
#include "pelter/command.hpp"
#include "pelter/text.hpp"
#include "pelter/utf8.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace {

// The Unicode white-space characters, as UTF-8.
constexpr std::array<std::string_view, 25> WHITE_SPACE = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

bool is_listed_white_space(std::string_view text, std::size_t at, std::size_t& length) {
    for (const std::string_view space : WHITE_SPACE)
        if (text.substr(at).starts_with(space)) {
            length = space.size();
            return true;
        }
    return false;
}

std::string without_white_space(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 0;
        if (is_listed_white_space(text, i, length)) {
            i += length;
        } else {
            out += text[i];
            ++i;
        }
    }
    return out;
}

// A decoded block re-encodes to its own text.
void check_decoded(std::string_view result) {
    const auto bytes = pelter::data_block(result);
    if (!bytes) return;
    const std::size_t open = result.find('[');
    const std::size_t close = result.rfind(']');
    FUZZ_CHECK(open != std::string_view::npos && close != std::string_view::npos);
    // A "]" right after the "[" or before it stands for no data at all.
    if (close < open + 2) {
        FUZZ_CHECK(bytes->empty());
        return;
    }
    const std::string text = without_white_space(result.substr(open + 1, close - open - 1));
    FUZZ_CHECK(pelter::base64_encode(*bytes) == text);
}

// The input's bytes, encoded into a block, come back; with a white-space
// character (chosen by the first byte) after every n-th symbol.
void check_round_trip(std::span<const std::uint8_t> bytes) {
    const std::string encoded = pelter::base64_encode(bytes);
    const auto plain = pelter::data_block("x [" + encoded + "] y");
    FUZZ_CHECK(plain && std::equal(plain->begin(), plain->end(), bytes.begin(), bytes.end()));
    if (bytes.empty()) return;
    const std::string_view space = WHITE_SPACE[bytes[0] % WHITE_SPACE.size()];
    const std::size_t every = 1 + bytes[0] % 77;
    std::string spaced = "[";
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (i % every == 0) spaced += space;
        spaced += encoded[i];
    }
    spaced += space;
    spaced += ']';
    const auto decoded = pelter::data_block(spaced);
    FUZZ_CHECK(decoded && std::equal(decoded->begin(), decoded->end(), bytes.begin(), bytes.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_decoded(std::string_view(reinterpret_cast<const char*>(data), size));
    check_round_trip(std::span<const std::uint8_t>(data, size));
    return 0;
}
