/*
 * Gives a session prepared peer input to read and reports what it wrote.
 */
#include "fed_session.hpp"

#include <memory>

namespace fuzz {

void feed(FedSession& fed, const ChunkedStream& stream) {
    std::vector<std::string> pieces(stream.chunks.begin(), stream.chunks.end());
    auto memory = std::make_unique<pelter::MemoryStream>(std::move(pieces), true);
    // Taken before the move below empties `memory`; the session then owns the stream.
    fed.stream = memory.get();
    fed.session = pelter::Session(std::move(memory), pelter::Timeouts{.max_reply = MAX_REPLY});
    fed.fed = stream.bytes;
}

std::vector<std::string> take_sent(FedSession& fed) { return fed.stream->written(); }

}  // namespace fuzz
