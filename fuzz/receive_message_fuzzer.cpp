// receive_message: the zero-byte framing across reads and the UTF-8 check of
// each message, against the stream the peer sent.
#include "chunked_stream.hpp"
#include "fed_session.hpp"
#include "fuzz_check.hpp"
#include "utf8_reference.hpp"

#include "pelter/session.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FedSession fed;
    fuzz::feed(fed, fuzz::split_input(data, size));

    // Every zero-terminated piece of the stream comes out in order: as the
    // message when it is UTF-8, else as the error naming its first fault;
    // an unterminated tail stays in the buffer when the peer closes.
    std::string_view rest = fed.fed;
    while (true) {
        const auto message = pelter::receive_message(fed.session);
        const std::size_t zero = rest.find('\0');
        if (zero == std::string_view::npos) {
            FUZZ_CHECK(!message && message.error() == "connection closed");
            break;
        }
        const std::string_view piece = rest.substr(0, zero);
        rest.remove_prefix(zero + 1);
        if (const auto fault = fuzz::first_utf8_fault(piece))
            FUZZ_CHECK(!message && message.error() == "utf8: " + fuzz::utf8_fault_text(*fault));
        else
            FUZZ_CHECK(message && *message == piece);
    }
    FUZZ_CHECK(fed.session.buffer == rest);
    return 0;
}
