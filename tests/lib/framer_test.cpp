#include "pelter/framer.hpp"
#include "pelter/memory_stream.hpp"
#include "pelter/socket_stream.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>
#include <vector>

namespace pelter {
namespace {

using namespace std::string_literals;

// What a reader of `pieces` sees: each message, then "<ended: rest>" or
// "<too large>" (or "<silent>" for a peer that stays open).
struct Seen {
    std::vector<std::string> events;
    std::size_t reads = 0;
};

Seen read_all(std::vector<std::string> pieces, std::size_t max_message = 1 << 20, bool ends = true,
              std::size_t want = 8192) {
    MemoryStream stream(std::move(pieces), ends);
    Framer framer(max_message);
    Seen seen;
    while (true) {
        std::string message;
        switch (framer.next(message)) {
            case Framer::Frame::Message: seen.events.push_back(message); continue;
            case Framer::Frame::TooLarge: seen.events.push_back("<too large>"); return seen;
            case Framer::Frame::Skipped: seen.events.push_back("<skipped>"); continue;
            case Framer::Frame::Incomplete: break;
        }
        if (!stream.wait_readable(std::nullopt).value()) {
            seen.events.push_back("<silent: " + std::string(framer.buffered()) + ">");
            return seen;
        }
        const auto got = framer.fill(stream, want);
        EXPECT_TRUE(got);
        if (got->status == ReadResult::Status::Ended) {
            seen.events.push_back("<ended: " + std::string(framer.buffered()) + ">");
            seen.reads = stream.reads();
            return seen;
        }
    }
}

TEST(Framer, MessagesComeWholeHoweverTheStreamIsCut) {
    const std::string stream = "first\0\0<response id=\"1\"/>\0tail"s;
    const std::vector<std::string> expected = {"first", "", "<response id=\"1\"/>", "<ended: tail>"};
    // Cut once at every byte, and into single bytes.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut)
        EXPECT_EQ(read_all({stream.substr(0, cut), stream.substr(cut)}).events, expected) << cut;
    std::vector<std::string> bytes;
    for (const char c : stream) bytes.emplace_back(1, c);
    EXPECT_EQ(read_all(bytes).events, expected);
    // Reads of one byte at a time, from one piece.
    EXPECT_EQ(read_all({stream}, 1 << 20, true, 1).events, expected);
}

TEST(Framer, SeveralMessagesInOneReadNeedNoFurtherRead) {
    const Seen seen = read_all({"a\0b\0c\0"s});
    EXPECT_EQ(seen.events, (std::vector<std::string>{"a", "b", "c", "<ended: >"}));
    EXPECT_EQ(seen.reads, 1u);
}

TEST(Framer, TheSizeLimit) {
    const auto check = [](std::vector<std::string> pieces, bool ends, const std::vector<std::string>& expected) {
        EXPECT_EQ(read_all(std::move(pieces), 4, ends).events, expected);
    };
    check({"abcd\0"s}, true, {"abcd", "<ended: >"});           // at the limit
    check({"abcde\0next\0"s}, true, {"<too large>"});          // one byte past it, whole
    check({"ab\0"s, "cdefgh"}, false, {"ab", "<too large>"});  // one that does not end
    check({"ab", "cde", "\0"s}, true, {"<too large>"});        // found before its end came
    // Counted from each message's own start, also behind others of one read.
    check({"abcd\0abcd\0ab"s, "cd\0"s}, true, {"abcd", "abcd", "abcd", "<ended: >"});
    check({"abcd\0abcd\0ab"s, "cde\0"s}, true, {"abcd", "abcd", "<too large>"});
}

TEST(Framer, TheBufferNeverHoldsMoreThanTheLimitAndOneByte) {
    // Reads of 8 KiB into a buffer that a string would double past the limit.
    constexpr std::size_t limit = 100'000;
    const std::string at_limit = std::string(limit, 'a') + "\0"s;
    const std::vector<std::string> endless(40, std::string(8192, 'e'));
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        Framer::Frame last;
    };
    const Case cases[] = {
        {"a message that never ends", endless, Framer::Frame::TooLarge},
        {"a message at the limit", {at_limit}, Framer::Frame::Message},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryStream stream(c.pieces, false);
        Framer framer(limit);
        std::string message;
        Framer::Frame frame;
        while ((frame = framer.next(message)) == Framer::Frame::Incomplete) {
            ASSERT_TRUE(stream.wait_readable(std::nullopt).value());
            ASSERT_TRUE(framer.fill(stream, 8192));
            EXPECT_LE(framer.capacity(), limit + 1);
        }
        EXPECT_EQ(frame, c.last);
        if (frame == Framer::Frame::Message) {
            EXPECT_EQ(message.size(), limit);
        }
    }
}

TEST(Framer, AMissingZeroByteAtTheCloseIsLeftBuffered) {
    EXPECT_EQ(read_all({"one\0two"s}).events, (std::vector<std::string>{"one", "<ended: two>"}));
    EXPECT_EQ(read_all({"one\0two"s}, 1 << 20, false).events, (std::vector<std::string>{"one", "<silent: two>"}));
}

TEST(Framer, BytesThatAreNotUtf8AreFramedLikeAnyOther) {
    EXPECT_EQ(read_all({"ok\xFF\0ab\xE2\x82\0after\0"s}).events,
              (std::vector<std::string>{"ok\xFF", "ab\xE2\x82", "after", "<ended: >"}));
}

TEST(Framer, ASkippedMessageIsDroppedAsItComesAndItsStartKept) {
    MemoryStream stream({"<request id=\"7\">" + std::string(40000, 'x'), std::string(30000, 'y'), "z\0next\0"s});
    Framer framer(64);
    std::string message;
    ASSERT_TRUE(framer.fill(stream, 100));
    EXPECT_EQ(framer.next(message), Framer::Frame::TooLarge);
    EXPECT_EQ(framer.skip_message(12), "<request id=");
    EXPECT_LT(framer.capacity(), 64u);  // its memory went back
    Framer::Frame frame;
    while ((frame = framer.next(message)) == Framer::Frame::Incomplete) {
        const auto got = framer.fill(stream, 16 * 1024);
        ASSERT_TRUE(got);
        ASSERT_EQ(got->status, ReadResult::Status::Received);
        EXPECT_LE(got->count, 16u * 1024);
        EXPECT_LE(framer.capacity(), 64u);  // nothing of it is held
    }
    EXPECT_EQ(frame, Framer::Frame::Skipped);
    EXPECT_EQ(framer.skipped_bytes(), 16u + 40000 + 30000 + 1);
    EXPECT_FALSE(framer.skipping());
    EXPECT_EQ(framer.next(message), Framer::Frame::Message);
    EXPECT_EQ(message, "next");
}

TEST(Framer, SmallMessagesOfOneReadAreCopiedOutAndWhatFollowsStaysInPlace) {
    MemoryStream stream({"one\0two\0three\0fo"s, "ur\0"s});
    Framer framer;
    std::string message;
    ASSERT_TRUE(framer.fill(stream, 1024));
    const char* start = framer.buffered().data();
    ASSERT_EQ(framer.next(message), Framer::Frame::Message);
    EXPECT_EQ(message, "one");
    EXPECT_EQ(framer.buffered().data(), start + 4);
    ASSERT_EQ(framer.next(message), Framer::Frame::Message);
    ASSERT_EQ(framer.next(message), Framer::Frame::Message);
    EXPECT_EQ(message, "three");
    EXPECT_EQ(framer.buffered(), "fo");
    EXPECT_EQ(framer.next(message), Framer::Frame::Incomplete);
    ASSERT_TRUE(framer.fill(stream, 1024));
    ASSERT_EQ(framer.next(message), Framer::Frame::Message);
    EXPECT_EQ(message, "four");
    EXPECT_EQ(framer.buffered(), "");
}

TEST(Framer, ABigMessageIsHandedOverWithoutACopy) {
    MemoryStream stream({std::string(1 << 20, 'b') + "\0rest"s});
    Framer framer;
    std::string message;
    while (framer.next(message) == Framer::Frame::Incomplete) ASSERT_TRUE(framer.fill(stream, 1 << 21));
    const char* data = message.data();
    EXPECT_EQ(message.size(), std::size_t{1} << 20);
    EXPECT_EQ(framer.buffered(), "rest");
    std::string moved = std::move(message);
    EXPECT_EQ(moved.data(), data);
}

TEST(MemoryStream, WritesAreKeptOneEntryEachAndTheEndIsForGood) {
    MemoryStream stream({"ab"}, true);
    ASSERT_TRUE(write_message(stream, "<request/>", std::nullopt));
    EXPECT_EQ(stream.written(), (std::vector<std::string>{"<request/>\0"s}));
    char bytes[4];
    EXPECT_EQ(stream.read_some(bytes)->count, 2u);
    EXPECT_EQ(stream.read_some(bytes)->status, ReadResult::Status::Ended);
    stream.close();
    EXPECT_FALSE(stream.read_some(bytes));
    EXPECT_FALSE(write_message(stream, "x", std::nullopt));
}

TEST(SocketStream, MessagesBothWaysAndTheEnd) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    SocketStream near(fds[0]);
    SocketStream far(fds[1]);
    ASSERT_TRUE(write_message(far, "hello", std::chrono::milliseconds(1000)));
    ASSERT_TRUE(write_message(far, "", std::nullopt));
    far.close();
    Framer framer;
    std::vector<std::string> seen;
    while (true) {
        std::string message;
        if (framer.next(message) == Framer::Frame::Message) {
            seen.push_back(message);
            continue;
        }
        ASSERT_EQ(near.wait_readable(std::chrono::steady_clock::now() + std::chrono::seconds(5)), true);
        const auto got = framer.fill(near, 3);
        ASSERT_TRUE(got);
        if (got->status == ReadResult::Status::Ended) break;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"hello", ""}));
    const auto written = write_message(near, "to nobody", std::nullopt);
    ASSERT_FALSE(written);
    EXPECT_FALSE(written.error().timed_out);
    EXPECT_EQ(written.error().error, system_error(ErrorKind::Transport, EPIPE));
}

}  // namespace
}  // namespace pelter
