#include "utf8_text.hpp"

#include <algorithm>

namespace pelter {
namespace {

struct Step {
    std::size_t length;  // bytes consumed, at least 1
    bool valid;
};

// One well-formed sequence at `pos`, or the maximal subpart of an ill-formed
// one (the bytes that could still have started a valid sequence).
Step decode_step(std::span<const std::uint8_t> bytes, std::size_t pos) {
    const std::uint8_t lead = bytes[pos];
    if (lead < 0x80) return {1, true};
    std::size_t need = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return {1, false};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (pos + k >= bytes.size()) return {k, false};
        const std::uint8_t b = bytes[pos + k];
        const bool ok = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
        if (!ok) return {k, false};
    }
    return {need + 1, true};
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::optional<std::string> valid_utf8_prefix(std::span<const std::uint8_t> bytes,
                                             std::size_t max_scalar_values) {
    std::size_t pos = 0;
    std::size_t count = 0;
    std::size_t cut = bytes.size();
    while (pos < bytes.size()) {
        const Step step = decode_step(bytes, pos);
        if (!step.valid) return std::nullopt;
        if (count == max_scalar_values) cut = std::min(cut, pos);
        ++count;
        pos += step.length;
    }
    // The whole content must be valid, even the part that is not shown.
    return std::string(reinterpret_cast<const char*>(bytes.data()), cut);
}

bool is_valid_utf8(std::string_view text) {
    const auto bytes = as_bytes(text);
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Step step = decode_step(bytes, pos);
        if (!step.valid) return false;
        pos += step.length;
    }
    return true;
}

std::string to_utf8_lossy(std::string_view text) {
    const auto bytes = as_bytes(text);
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const Step step = decode_step(bytes, pos);
        if (step.valid) {
            out.append(text.substr(pos, step.length));
        } else {
            out.append("\xEF\xBF\xBD");
        }
        pos += step.length;
    }
    return out;
}

}  // namespace pelter
