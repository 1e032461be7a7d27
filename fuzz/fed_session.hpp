// A client session over a local packet socket pair whose peer has already
// sent a whole chunked stream and shut down its sending side.
//
// Each chunk is one record, and a record is never merged with another on
// receipt, so every read of the client returns exactly one chunk: the same
// input always gives the same reads, without threads or timing.
#pragma once

#include "chunked_stream.hpp"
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
    int peer_fd = -1;
    std::string_view fed;  // the prefix of the stream that the peer managed to queue

    FedSession() = default;
    FedSession(const FedSession&) = delete;
    FedSession& operator=(const FedSession&) = delete;
    ~FedSession();
};

// Aborts when no socket pair can be had (nothing can be fuzzed then).
void feed(FedSession& fed, const ChunkedStream& stream);

// What the client has sent so far, one entry per write (each a record).
std::vector<std::string> take_sent(FedSession& fed);

}  // namespace fuzz
