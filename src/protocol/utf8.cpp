#include "pelter/utf8.hpp"

#include <algorithm>
#include <cstring>

namespace pelter {
namespace {

// One well-formed sequence at `pos`, or the maximal subpart of an ill-formed
// one (the bytes that could still have started a valid sequence).
struct Step {
    std::size_t length;  // bytes consumed, at least 1
    bool valid;
    bool truncated;  // ill-formed only because the text ends inside it
};

Step decode_step(const unsigned char* bytes, std::size_t size, std::size_t pos) {
    const unsigned char lead = bytes[pos];
    if (lead < 0x80) return {1, true, false};
    std::size_t need = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) low = 0xA0;   // no over-long forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) low = 0x90;   // no over-long forms
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return {1, false, false};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (pos + k >= size) return {k, false, true};
        const unsigned char b = bytes[pos + k];
        const bool ok = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
        if (!ok) return {k, false, false};
    }
    return {need + 1, true, false};
}

const unsigned char* as_bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// The position of the first byte at or after `pos` that is not ASCII, eight
// bytes at a time: big messages are mostly ASCII.
std::size_t skip_ascii(const unsigned char* bytes, std::size_t size, std::size_t pos) {
    while (pos + 8 <= size) {
        std::uint64_t word;
        std::memcpy(&word, bytes + pos, 8);
        if (word & 0x8080808080808080ull) break;
        pos += 8;
    }
    while (pos < size && bytes[pos] < 0x80) ++pos;
    return pos;
}

}  // namespace

std::expected<void, std::string> check_utf8(std::string_view text) {
    const auto* bytes = as_bytes(text);
    for (std::size_t pos = skip_ascii(bytes, text.size(), 0); pos < text.size();) {
        const Step step = decode_step(bytes, text.size(), pos);
        if (step.truncated) return std::unexpected("incomplete utf-8 byte sequence from index " + std::to_string(pos));
        if (!step.valid)
            return std::unexpected("invalid utf-8 sequence of " + std::to_string(step.length) + " bytes from index " +
                                   std::to_string(pos));
        pos = skip_ascii(bytes, text.size(), pos + step.length);
    }
    return {};
}

bool is_valid_utf8(std::string_view text) { return check_utf8(text).has_value(); }

namespace {

std::string invalid_sequence(std::size_t length, std::uint64_t index) {
    return "invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " + std::to_string(index);
}

}  // namespace

void Utf8Stream::feed(std::string_view piece) {
    if (fault_) return;
    if (!carry_.empty()) {
        // The carried start of a sequence, finished with this piece's first
        // bytes (a sequence is at most four bytes long).
        const std::string joined = carry_ + std::string(piece.substr(0, 4 - carry_.size()));
        const Step step = decode_step(as_bytes(joined), joined.size(), 0);
        if (step.truncated) {
            carry_ = joined;
            return;
        }
        if (!step.valid) {
            fault_ = invalid_sequence(step.length, offset_);
            return;
        }
        piece.remove_prefix(step.length - carry_.size());
        offset_ += step.length;
        carry_.clear();
    }
    const auto* bytes = as_bytes(piece);
    for (std::size_t pos = skip_ascii(bytes, piece.size(), 0); pos < piece.size();) {
        const Step step = decode_step(bytes, piece.size(), pos);
        if (step.truncated) {
            carry_ = piece.substr(pos);
            offset_ += pos;
            return;
        }
        if (!step.valid) {
            fault_ = invalid_sequence(step.length, offset_ + pos);
            return;
        }
        pos = skip_ascii(bytes, piece.size(), pos + step.length);
    }
    offset_ += piece.size();
}

std::expected<void, std::string> Utf8Stream::finish() const {
    if (fault_) return std::unexpected(*fault_);
    if (!carry_.empty()) return std::unexpected("incomplete utf-8 byte sequence from index " + std::to_string(offset_));
    return {};
}

std::optional<std::string> valid_utf8_prefix(std::span<const std::uint8_t> bytes, std::size_t max_scalar_values) {
    std::size_t pos = 0;
    std::size_t count = 0;
    std::size_t cut = bytes.size();
    while (pos < bytes.size()) {
        const Step step = decode_step(bytes.data(), bytes.size(), pos);
        if (!step.valid) return std::nullopt;
        if (count == max_scalar_values) cut = std::min(cut, pos);
        ++count;
        pos += step.length;
    }
    // The whole content must be valid, even the part that is not shown.
    return std::string(reinterpret_cast<const char*>(bytes.data()), cut);
}

std::string to_utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const Step step = decode_step(as_bytes(text), text.size(), pos);
        if (step.valid) out.append(text.substr(pos, step.length));
        else out.append("\xEF\xBF\xBD");
        pos += step.length;
    }
    return out;
}

void append_utf8(char32_t code, std::string& out) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

}  // namespace pelter
