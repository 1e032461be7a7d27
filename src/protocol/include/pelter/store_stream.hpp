// A store request sent while its file is read: the request's head, then the
// Base64 text of the file one piece at a time, then its tail. The bytes that
// go out are exactly those of store_skin_file_request for the same content;
// only a few pieces are held at any time, whatever the file's size.
#pragma once

#include "pelter/error.hpp"
#include "pelter/session.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace pelter {

// File bytes read and encoded at a time by default (1 MiB of Base64 text).
inline constexpr std::size_t DEFAULT_STORE_PIECE_BYTES = 768 * 1024;

// Fills `into` with the file's next bytes and gives their count: fewer than
// asked only at the file's end (0: it has ended). An error ends the store.
using PieceReader = std::function<std::expected<std::size_t, Error>(std::span<std::uint8_t> into)>;

struct StoreStream {
    std::string id;
    std::string head;             // the request up to the Base64 text
    std::string tail;             // the request after it, without the zero byte
    std::uint64_t content_bytes;  // what the file is expected to hold
    std::size_t piece_bytes;      // a multiple of 3: no piece but the last is padded
    PieceReader read;

    // The message's expected length, its zero byte included.
    std::uint64_t message_bytes() const noexcept;
};

// The streamed form of store_skin_file_request; `piece_bytes` is rounded
// down to a multiple of 3 (at least 3).
StoreStream store_skin_file_stream(Session& session, std::string_view skin, std::string_view file,
                                   std::uint64_t content_bytes, PieceReader read,
                                   std::size_t piece_bytes = DEFAULT_STORE_PIECE_BYTES);

// Sends the store as one message, reading its file as it goes; `progress`
// and `arrived` as send_message has them (progress is told against
// message_bytes()). A reader's error before the first write fails the send
// and leaves the session usable. One that comes later is the send's error
// too, and the session is given up: a message cut short cannot be finished,
// so the peer is told that nothing more comes and drops what it has of it.
std::expected<void, Error> send_store_stream(Session& session, const StoreStream& store, const WriteProgress& progress,
                                             const MessageSink& arrived);

}  // namespace pelter
