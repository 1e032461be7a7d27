// A long message whose writer follows its progress goes out in pieces, with
// a call after each; a short one, or one nobody follows, is written whole.
#include "pelter/memory_stream.hpp"
#include "pelter/session.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pelter {
namespace {

struct Call {
    std::uint64_t written;
    std::uint64_t total;
    bool operator==(const Call&) const = default;
};

// What one send did: the separate writes the stream received, and the progress calls in order.
struct Sent {
    std::vector<std::string> writes;
    std::vector<Call> calls;
};

Sent send(std::size_t length, bool followed) {
    auto owned = std::make_unique<MemoryStream>();
    // Taken before the pointer moves into the session, which then owns the stream. It is valid
    // only while the session lives, so the writes are copied out before returning.
    MemoryStream& stream = *owned;
    Session session(std::move(owned));
    Sent sent;
    const std::string message(length, 'x');
    WriteProgress progress;
    if (followed)
        progress = [&](std::uint64_t written, std::uint64_t total) { sent.calls.push_back({written, total}); };
    EXPECT_TRUE(send_message(session, message, progress).has_value());
    sent.writes = stream.written();
    std::string whole;
    for (const std::string& write : sent.writes) whole += write;
    // However the message was split, its pieces must join to the message and one closing zero
    // byte.
    EXPECT_EQ(whole, message + '\0');
    return sent;
}

TEST(WriteProgress, ALongMessageGoesInPiecesWithACallAfterEach) {
    constexpr std::uint64_t PIECE = WRITE_PROGRESS_PIECE;
    // The zero byte counts in the total, so the fourth write carries the remaining 1001 bytes and
    // the last call reports length + 1 of length + 1.
    const std::uint64_t length = 3 * PIECE + 1000;
    const Sent sent = send(length, true);
    ASSERT_EQ(sent.writes.size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sent.writes[i].size(), PIECE);
    const std::vector<Call> expected{
        {PIECE, length + 1}, {2 * PIECE, length + 1}, {3 * PIECE, length + 1}, {length + 1, length + 1}};
    EXPECT_EQ(sent.calls, expected);
}

TEST(WriteProgress, AShortOrUnfollowedMessageIsOneWriteWithoutCalls) {
    const struct {
        std::size_t length;
        // The middle case is the boundary: with its zero byte the message is one byte longer than
        // a piece, yet still goes out in one write.
        bool followed;
    } cases[] = {{10, true}, {WRITE_PROGRESS_PIECE, true}, {3 * WRITE_PROGRESS_PIECE, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const Sent sent = send(c.length, c.followed);
        EXPECT_EQ(sent.writes.size(), 1u);
        EXPECT_TRUE(sent.calls.empty());
    }
}

}  // namespace
}  // namespace pelter
