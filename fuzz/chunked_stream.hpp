// A fuzz input read as the bytes a peer sends and how it cuts them into
// writes, so that message framing is exercised across reads.
//
// Layout: byte 0 gives the count n (mod 32) of the length bytes that follow;
// the first MAX_PATTERNED chunks take the lengths 1 + b of those bytes in
// turn, and the rest of the stream goes in chunks of MAX_CHUNK bytes. With
// n = 0 the whole stream goes in chunks of MAX_CHUNK bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace fuzz {

inline constexpr std::size_t MAX_PATTERNED = 64;
// At most what the client asks of the stream per read, so that one chunk
// is always one read.
inline constexpr std::size_t MAX_CHUNK = 8192;

struct ChunkedStream {
    std::string_view bytes;                // everything the peer sends
    std::vector<std::string_view> chunks;  // `bytes` cut into writes, in order
};

ChunkedStream split_input(const std::uint8_t* data, std::size_t size);

}  // namespace fuzz
