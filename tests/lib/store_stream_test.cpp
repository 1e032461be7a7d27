// A store sent while its file is read: the same bytes as the store built
// whole, never more than a piece of the file held at once, and a file or a
// peer that fails midway leaves no message that could pass for a whole one.
#include "pelter/dispatcher.hpp"
#include "pelter/memory_stream.hpp"
#include "pelter/session.hpp"
#include "pelter/skins.hpp"
#include "pelter/store_stream.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pelter {
namespace {

Bytes content_of(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131 + 7) % 251);
    return bytes;
}

// Reads `bytes` piece by piece; fails the read numbered `fail_at` (0-based) when given.
struct BytesReader {
    Bytes bytes;
    std::size_t at = 0;
    int reads = 0;
    int fail_at = -1;

    std::expected<std::size_t, Error> operator()(std::span<std::uint8_t> into) {
        if (reads++ == fail_at) return std::unexpected(make_error(ErrorKind::LocalFile, "file changed", "read"));
        const std::size_t count = std::min(into.size(), bytes.size() - at);
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), count, into.begin());
        at += count;
        return count;
    }
};

PieceReader reader_of(const std::shared_ptr<BytesReader>& reader) {
    return [reader](std::span<std::uint8_t> into) { return (*reader)(into); };
}

// The store built whole, as the peer must receive it, with its zero byte.
std::string whole_request(const Bytes& content) {
    Session session(std::make_unique<MemoryStream>());
    std::string text = store_skin_file_request(session, "big", "media/film.bin", content).text;
    text += '\0';
    return text;
}

std::string joined(const std::vector<std::string>& writes) {
    std::string all;
    for (const std::string& write : writes) all += write;
    return all;
}

TEST(StoreStream, SendsTheBytesOfTheWholeStoreAPieceAtATime) {
    const struct {
        std::size_t piece;
        std::size_t size;
    } cases[] = {{3, 0},       {3, 1},     {3, 2},     {3, 3},     {3, 4},     {6, 11},
                 {6, 12},      {6, 13},    {768, 767}, {768, 768}, {768, 769}, {768, 5 * 768 + 2},
                 {1000, 4001}, {999, 2998}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "piece " << c.piece << ", size " << c.size);
        const Bytes content = content_of(c.size);
        auto owned = std::make_unique<MemoryStream>();
        MemoryStream& stream = *owned;
        Session session(std::move(owned));
        const StoreStream store = store_skin_file_stream(session, "big", "media/film.bin", c.size,
                                                         reader_of(std::make_shared<BytesReader>(content)), c.piece);
        std::vector<std::uint64_t> told;
        ASSERT_TRUE(send_store_stream(session, store,
                                      [&](std::uint64_t written, std::uint64_t total) {
                                          EXPECT_EQ(total, store.message_bytes());
                                          told.push_back(written);
                                      },
                                      {})
                        .has_value());
        const std::string expected = whole_request(content);
        EXPECT_EQ(joined(stream.written()), expected);
        EXPECT_EQ(store.message_bytes(), expected.size());
        ASSERT_FALSE(told.empty());
        EXPECT_EQ(told.back(), expected.size());
        EXPECT_TRUE(std::ranges::is_sorted(told));
        // No write carries more than one piece's text besides the short head and tail.
        const std::size_t piece_text = (store.piece_bytes + 2) / 3 * 4;
        for (const std::string& write : stream.written())
            EXPECT_LE(write.size(), store.head.size() + piece_text + store.tail.size() + 1);
        EXPECT_FALSE(session.broken.has_value());
    }
}

TEST(StoreStream, AReadThatFailsEndsTheStoreWithoutItsEnd) {
    constexpr std::size_t PIECE = 6;
    const Bytes content = content_of(4 * PIECE + 1);  // five reads: four whole pieces and one byte
    const std::string whole = whole_request(content);
    for (const int fail_at : {0, 1, 2, 4}) {
        SCOPED_TRACE(testing::Message() << "read " << fail_at << " fails");
        auto owned = std::make_unique<MemoryStream>();
        MemoryStream& stream = *owned;
        Session session(std::move(owned));
        auto reader = std::make_shared<BytesReader>(BytesReader{.bytes = content, .fail_at = fail_at});
        const StoreStream store = store_skin_file_stream(session, "big", "media/film.bin", content.size(),
                                                         reader_of(reader), PIECE);
        const auto sent = send_store_stream(session, store, {}, {});
        ASSERT_FALSE(sent.has_value());
        EXPECT_EQ(sent.error(), make_error(ErrorKind::LocalFile, "file changed", "read"));
        const std::string written = joined(stream.written());
        EXPECT_EQ(written.find('\0'), std::string::npos);  // never a whole message
        EXPECT_TRUE(whole.starts_with(written));
        if (fail_at == 0) {
            // Nothing went out: the connection can carry the next request.
            EXPECT_TRUE(written.empty());
            EXPECT_FALSE(session.broken.has_value());
        } else {
            ASSERT_TRUE(session.broken.has_value());
            EXPECT_EQ(session.broken->error.kind, ErrorKind::Transport);
        }
    }
}

// A connected pair of sockets; the far end is the test's peer.
struct SocketPair {
    int near = -1;
    int far = -1;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        near = fds[0];
        far = fds[1];
        // Small buffers: the sender meets the peer's pace within a few pieces.
        const int size = 16 * 1024;
        ::setsockopt(near, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        ::setsockopt(far, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
};

// Reads up to `limit` bytes from `fd` (or to its end), then closes it.
std::string read_then_close(int fd, std::size_t limit) {
    std::string got;
    char buffer[4096];
    while (got.size() < limit) {
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - got.size()));
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got;
}

TEST(StoreStream, APeerThatClosesAtAnyPieceBoundaryFailsTheSend) {
    constexpr std::size_t PIECE = 3 * 1024;
    const Bytes content = content_of(40 * PIECE + 2);
    const std::string whole = whole_request(content);
    Session probe(std::make_unique<MemoryStream>());
    const StoreStream shape = store_skin_file_stream(probe, "big", "media/film.bin", content.size(), {}, PIECE);
    const std::size_t head = shape.head.size();
    const std::size_t piece_text = PIECE / 3 * 4;
    std::vector<std::size_t> cuts;
    for (const std::size_t boundary : {std::size_t{1}, head, head + piece_text, head + 7 * piece_text,
                                       whole.size() - shape.tail.size() - 1, whole.size() - 1})
        for (const std::size_t cut : {boundary - 1, boundary, boundary + 1})
            if (cut < whole.size()) cuts.push_back(cut);
    for (const std::size_t cut : cuts) {
        SCOPED_TRACE(testing::Message() << "peer closes after " << cut << " of " << whole.size() << " bytes");
        SocketPair pair;
        std::string got;
        std::thread peer([&] { got = read_then_close(pair.far, cut); });
        Session session(pair.near, Timeouts{.send = std::chrono::milliseconds(5000)});
        const StoreStream store = store_skin_file_stream(session, "big", "media/film.bin", content.size(),
                                                         reader_of(std::make_shared<BytesReader>(content)), PIECE);
        // The last pieces may all be in the socket's buffer before the peer
        // goes: then the send has worked and the missing reply tells.
        Dispatcher dispatcher(session);
        auto ticket = dispatcher.send(store);
        const auto outcome = ticket ? dispatcher.collect(*ticket) : std::unexpected(ticket.error());
        peer.join();
        EXPECT_EQ(got, whole.substr(0, cut));
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().kind, ErrorKind::Transport);
        EXPECT_TRUE(dispatcher.connection_lost());
    }
}

TEST(StoreStream, AStoreCutShortByItsFileTellsThePeerNothingMoreComes) {
    constexpr std::size_t PIECE = 3 * 1024;
    const Bytes content = content_of(10 * PIECE);
    SocketPair pair;
    std::string got;
    std::thread peer([&] { got = read_then_close(pair.far, SIZE_MAX); });  // to the end the sender makes
    Session session(pair.near);
    auto reader = std::make_shared<BytesReader>(BytesReader{.bytes = content, .fail_at = 3});
    const StoreStream store = store_skin_file_stream(session, "big", "media/film.bin", content.size(),
                                                     reader_of(reader), PIECE);
    EXPECT_FALSE(send_store_stream(session, store, {}, {}).has_value());
    peer.join();  // ends only because the sending side was shut
    EXPECT_EQ(got, whole_request(content).substr(0, store.head.size() + 3 * (PIECE / 3 * 4)));
}

}  // namespace
}  // namespace pelter
