// receive_message: the zero-byte framing across reads, the UTF-8 check of
// each message and the size limit, against the stream the peer sent.
#include "chunked_stream.hpp"
#include "fed_session.hpp"
#include "fuzz_check.hpp"
#include "utf8_reference.hpp"

#include "pelter/session.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FedSession fed;
    fuzz::feed(fed, fuzz::split_input(data, size));

    // Every zero-terminated piece of the stream comes out in order: as the
    // message when it is UTF-8, else as the error naming its first fault;
    // an unterminated tail stays in the buffer when the peer closes. A piece
    // (or tail) over the size limit ends the session with the size error.
    std::string_view rest = fed.fed;
    const pelter::Error too_large = pelter::make_error(
        pelter::ErrorKind::Transport, "reply larger than " + std::to_string(fuzz::MAX_REPLY) + " bytes", "read");
    const pelter::Error closed = pelter::make_error(pelter::ErrorKind::Transport, "connection closed");
    pelter::Error ending;
    while (true) {
        const auto message = pelter::receive_message(fed.session);
        const std::size_t zero = rest.find('\0');
        if (std::min(zero, rest.size()) > fuzz::MAX_REPLY) {
            FUZZ_CHECK(!message && message.error() == too_large);
            ending = too_large;
            break;
        }
        if (zero == std::string_view::npos) {
            FUZZ_CHECK(!message && message.error() == closed);
            FUZZ_CHECK(fed.session.buffered() == rest);
            ending = closed;
            break;
        }
        const std::string_view piece = rest.substr(0, zero);
        rest.remove_prefix(zero + 1);
        if (const auto fault = fuzz::first_utf8_fault(piece))
            FUZZ_CHECK(!message && message.error() == pelter::make_error(pelter::ErrorKind::BadReply,
                                                                         fuzz::utf8_fault_text(*fault), "utf8"));
        else FUZZ_CHECK(message && *message == piece);
        FUZZ_CHECK(!fed.session.broken);
    }
    // The end is for good: the next call fails at once with the same error.
    FUZZ_CHECK(fed.session.broken && fed.session.broken->error == ending);
    const auto again = pelter::receive_message(fed.session);
    FUZZ_CHECK(!again && again.error() == ending);
    return 0;
}
