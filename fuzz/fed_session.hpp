// A client session over an in-memory stream whose peer has already sent a
// whole chunked stream and closed its sending side.
//
// Each chunk is one piece of the stream, and a read never returns more than
// one piece, so every read of the client (which asks for MAX_CHUNK bytes)
// returns exactly one chunk: the same input always gives the same reads,
// without sockets, threads or timing.
#pragma once

#include "chunked_stream.hpp"
#include "pelter/memory_stream.hpp"
#include "pelter/session.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// The fed session's size limit for one message: small, so that inputs reach
// both sides of it.
inline constexpr std::size_t MAX_REPLY = 1024;

struct FedSession {
    pelter::Session session{-1};
    pelter::MemoryStream* stream = nullptr;  // the session's own
    std::string_view fed;                    // everything the peer sent
};

void feed(FedSession& fed, const ChunkedStream& stream);

// What the client has sent so far, one entry per write.
std::vector<std::string> take_sent(FedSession& fed);

}  // namespace fuzz
