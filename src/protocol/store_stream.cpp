/*
 * Sends a file as one store request without holding it whole in memory. store_skin_file_stream
 * prepares the text around the data, and send_store_stream then reads a piece, encodes it and
 * writes it, until a short piece marks the end. The pieces join into one valid Base64 text because
 * each full one is a multiple of three bytes.
 */
#include "pelter/store_stream.hpp"

#include "message_pieces.hpp"
#include "pelter/base64.hpp"
#include "store_frame.hpp"

#include <algorithm>
#include <vector>

namespace pelter {
namespace {

// A piece of the file and its Base64 text.
struct Piece {
    std::vector<std::uint8_t> bytes;
    std::string text;
    std::size_t count = 0;  // bytes read into it
};

std::expected<void, Error> read_piece(const StoreStream& store, Piece& piece) {
    piece.bytes.resize(store.piece_bytes);
    auto got = store.read(piece.bytes);
    if (!got) return std::unexpected(std::move(got.error()));
    // The reader's count is capped at the buffer, so the encoder cannot run past it.
    piece.count = std::min(*got, piece.bytes.size());
    piece.text.clear();
    base64_encode_append(std::span(piece.bytes).first(piece.count), piece.text);
    return {};
}

// Rounds down to a multiple of three, as padding may appear just at the end of the data: 100
// becomes 99, and 0 to 2 become 3.
std::size_t usable_piece_bytes(std::size_t asked) { return std::max<std::size_t>(asked / 3 * 3, 3); }

}  // namespace

std::uint64_t StoreStream::message_bytes() const noexcept {
    // Base64 turns each started group of three bytes into four characters, so 4 bytes give 8; the
    // final 1 is the closing zero byte.
    return head.size() + (content_bytes + 2) / 3 * 4 + tail.size() + 1;
}

StoreStream store_skin_file_stream(Session& session, std::string_view skin, std::string_view file,
                                   std::uint64_t content_bytes, PieceReader read, std::size_t piece_bytes) {
    std::string id = session.take_id();
    StoreFrame frame = store_request_frame(id, skin, file);
    return {.id = std::move(id),
            .head = std::move(frame.head),
            .tail = std::move(frame.tail),
            .content_bytes = content_bytes,
            .piece_bytes = usable_piece_bytes(piece_bytes),
            .read = std::move(read)};
}

std::expected<void, Error> send_store_stream(Session& session, const StoreStream& store, const WriteProgress& progress,
                                             const MessageSink& arrived) {
    if (session.broken) return std::unexpected(session.broken->error);
    const std::uint64_t total = store.message_bytes();
    std::uint64_t written = 0;
    Piece piece;
    // The first piece is read before anything goes out: a file that cannot
    // be read costs the connection nothing.
    if (auto first = read_piece(store, piece); !first) return first;
    std::string_view lead = store.head;
    constexpr std::string_view END("\0", 1);
    while (true) {
        // A full piece promises another read, so a file of exactly two pieces takes a third, empty
        // one that carries the tail and the zero byte.
        const bool last = piece.count < store.piece_bytes;
        const std::string_view parts[] = {lead, piece.text, last ? std::string_view(store.tail) : std::string_view(),
                                          last ? END : std::string_view()};
        if (auto sent = write_message_piece(session, parts, arrived); !sent) return sent;
        written += lead.size() + piece.text.size();
        lead = {};
        if (last) break;
        // Held below the total, so that the full count is first reported after the loop, once the
        // end has been written.
        if (progress) progress(std::min(written, total - 1), total);
        if (auto next = read_piece(store, piece); !next) {
            // Part of the message is already out and cannot be taken back, so the session is told
            // to give it up; the caller still gets the reader's own error.
            give_up_message(session,
                            make_error(ErrorKind::Transport, "store cut short: " + error_text(next.error()), "write"));
            return next;
        }
    }
    if (progress) progress(total, total);
    return {};
}

}  // namespace pelter
