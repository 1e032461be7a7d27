/*
 * Cuts the input to the limit, then appends one line at a time to a single string, offset and
 * bytes sharing one hex writer.
 */
#include "apps/pelter-gui/state/hex_dump.hpp"

#include <algorithm>

namespace pelter {
namespace {

constexpr std::size_t BYTES_PER_LINE = 16;
constexpr char DIGITS[] = "0123456789abcdef";

void append_hex(std::string& out, std::uint64_t value, int digits) {
    // Highest digit first: 0x4f with two digits is shifted by 4, then by 0, giving "4f".
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += DIGITS[(value >> shift) & 0xf];
}

void append_line(std::string& out, std::span<const std::uint8_t> line, std::size_t offset) {
    append_hex(out, offset, 8);
    out += ' ';
    for (std::size_t i = 0; i < BYTES_PER_LINE; ++i) {
        if (i % 8 == 0) out += ' ';
        if (i < line.size()) {
            append_hex(out, line[i], 2);
            out += ' ';
        } else {
            // As wide as a byte's two digits and space, so a short last line keeps its ASCII
            // column aligned.
            out += "   ";
        }
    }
    out += " |";
    for (const std::uint8_t byte : line) out += byte >= 0x20 && byte < 0x7f ? static_cast<char>(byte) : '.';
    out += "|\n";
}

}  // namespace

std::string hex_dump(std::span<const std::uint8_t> bytes, std::size_t limit) {
    // first() must not be asked for more bytes than the span holds.
    const std::span<const std::uint8_t> shown = bytes.first(std::min(bytes.size(), limit));
    std::string out;
    for (std::size_t offset = 0; offset < shown.size(); offset += BYTES_PER_LINE) {
        append_line(out, shown.subspan(offset, std::min(BYTES_PER_LINE, shown.size() - offset)), offset);
    }
    return out;
}

}  // namespace pelter
