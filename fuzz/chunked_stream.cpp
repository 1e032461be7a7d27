/*
 * Cuts a fuzz input into a stream and its chunks, all views into the caller's buffer, which must
 * outlive them.
 */
#include "chunked_stream.hpp"

#include <algorithm>

namespace fuzz {

ChunkedStream split_input(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.empty()) return {};
    // Capped at the bytes present: size 3 with first byte 40 gives min(8, 2) = 2, leaving an empty
    // stream.
    const std::size_t pattern_size = std::min<std::size_t>(data[0] % 32, size - 1);
    const std::string_view pattern = input.substr(1, pattern_size);
    ChunkedStream stream{input.substr(1 + pattern_size), {}};

    std::size_t pos = 0;
    while (pos < stream.bytes.size()) {
        const std::size_t index = stream.chunks.size();
        std::size_t length = MAX_CHUNK;
        if (!pattern.empty() && index < MAX_PATTERNED)
            length = 1 + static_cast<unsigned char>(pattern[index % pattern.size()]);
        // The length stays at least 1, so the loop ends.
        length = std::min(length, stream.bytes.size() - pos);
        stream.chunks.push_back(stream.bytes.substr(pos, length));
        pos += length;
    }
    return stream;
}

}  // namespace fuzz
