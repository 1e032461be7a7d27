// A read whose reply's data is taken in as it arrives (Dispatcher::send with
// a ReplyData) against the same reply read whole: the same bytes, or the
// same error text, for every shape of reply a server may send, wherever the
// reply's bytes are cut into reads. Every reply here is longer than one read
// of the session (8 KiB), so the streamed side really streams.
#include "pelter/dispatcher.hpp"
#include "pelter/memory_stream.hpp"
#include "pelter/skins.hpp"

#include "support/error_values.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace pelter {
namespace {

// What a read gave: its bytes, or the text of its error.
struct ReadOutcome {
    std::string bytes;
    std::string error;
    bool operator==(const ReadOutcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ReadOutcome& outcome) {
    if (!outcome.error.empty()) return out << "error \"" << outcome.error << "\"";
    return out << outcome.bytes.size() << " bytes";
}

constexpr std::size_t LIMIT = 64 * 1024;  // the session's message limit here

// The pieces of `reply` cut at `cuts` (each an offset into it).
std::vector<std::string> cut(std::string_view reply, const std::vector<std::size_t>& cuts) {
    std::vector<std::string> pieces;
    std::size_t from = 0;
    for (const std::size_t at : cuts) {
        if (at <= from || at >= reply.size()) continue;
        pieces.emplace_back(reply.substr(from, at - from));
        from = at;
    }
    pieces.emplace_back(reply.substr(from));
    return pieces;
}

Session session_over(std::vector<std::string> pieces) {
    return Session(std::make_unique<MemoryStream>(std::move(pieces)),
                   Timeouts{.connect = {}, .receive = {}, .send = {}, .max_reply = LIMIT});
}

ReadOutcome read_whole(std::string_view reply) {
    Session session = session_over({std::string(reply)});
    Dispatcher dispatcher(session);
    auto ticket = dispatcher.send("read", "1");
    if (!ticket) return {.bytes = {}, .error = error_text(ticket.error())};
    auto bytes = read_skin_file_reply(dispatcher.collect(*ticket));
    if (!bytes) return {.bytes = {}, .error = error_text(bytes.error())};
    return {.bytes = std::string(bytes->begin(), bytes->end()), .error = {}};
}

// The streamed read, and whether its data came through the ReplyData (its
// reply then holds none).
struct Streamed {
    ReadOutcome outcome;
    bool through_data = false;
};

Streamed read_streamed(const std::vector<std::string>& pieces) {
    Session session = session_over(pieces);
    Dispatcher dispatcher(session);
    std::string data;
    ReplyData sink{.begin = [&data]() -> std::expected<void, Error> {
                       data.clear();
                       return {};
                   },
                   .write = [&data](std::span<const std::uint8_t> bytes) -> std::expected<void, Error> {
                       data.append(bytes.begin(), bytes.end());
                       return {};
                   }};
    auto ticket = dispatcher.send("read", "1", sink);
    if (!ticket) return {.outcome = {.bytes = {}, .error = error_text(ticket.error())}};
    auto bytes = read_skin_file_reply(dispatcher.collect(*ticket));
    if (!bytes) return {.outcome = {.bytes = {}, .error = error_text(bytes.error())}};
    return {.outcome = {.bytes = data + std::string(bytes->begin(), bytes->end()), .error = {}},
            .through_data = bytes->empty()};
}

std::string base64_of(std::size_t size) {
    Bytes content(size);
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<std::uint8_t>(i * 29 + i / 301);
    return base64_encode(content);
}

std::string with_zero(std::string text) {
    text += '\0';
    return text;
}

TEST(StreamedRead, GivesWhatTheWholeReplyGivesWhereverItIsCut) {
    const std::string data = base64_of(24 * 1024);
    const std::string start = R"(<cliResult id="1">)";
    const std::string end = with_zero("</cliResult>") + with_zero(R"(<response id="1"/>)");
    const auto reply = [&](std::string_view body) { return start + std::string(body) + end; };
    const auto spliced = [&](std::size_t at, std::string_view inserted) {
        return data.substr(0, at) + std::string(inserted) + data.substr(at);
    };
    std::string wrapped;
    for (std::size_t at = 0; at < data.size(); at += 76) wrapped += data.substr(at, 76) + "\r\n";
    struct Case {
        const char* what;
        std::string reply;
        bool succeeds;  // and so must come through the ReplyData
    };
    const Case cases[] = {
        {"plain", reply("[" + data + "]"), true},
        {"white space, also of several bytes", reply("[" + wrapped + "\xC2\xA0]"), true},
        {"text around the data block", reply("any text [" + data + "] more text"), true},
        {"a \"]\" before the \"[\": no data", reply("x][" + data + "</cliResult>"), true},
        {"a server error in the response",
         with_zero(start + "[" + data + "]</cliResult>") + with_zero(R"(<response id="1" errorText="no such file"/>)"),
         false},
        {"the result of another request", R"(<cliResult id="2">[)" + data + "]" + end, false},
        {"an entity in the data", reply("[" + spliced(9000, "&#65;") + "]"), false},
        {"a symbol that is not Base64", reply("[" + spliced(20000, "*") + "]"), false},
        {"a byte that is not UTF-8", reply("[" + spliced(15000, "\xFF") + "]"), false},
        {"a UTF-8 letter that is no symbol", reply("[" + spliced(15000, "\xC3\xA9") + "]"), false},
        {"a \"]\" inside the data", reply("[" + spliced(10000, "]") + "]"), false},
        {"a \"]\" and more after the data", reply("[" + data + "]x]"), false},
        {"no \"]\"", reply("[" + data), false},
        {"the data one symbol short", reply("[" + data.substr(1) + "]"), false},
        {"no closing tag", with_zero(start + "[" + data + "]") + with_zero(R"(<response id="1"/>)"), false},
        {"no data block", reply(std::string(20000, 'x')), false},
        {"cut short by the server", start + "[" + data.substr(0, 12000), false},
    };
    for (const Case& c : cases) {
        const ReadOutcome whole = read_whole(c.reply);
        EXPECT_EQ(whole.error.empty(), c.succeeds) << c.what << ": " << whole;
        const std::size_t size = c.reply.size();
        const std::size_t data_start = c.reply.find('[') == std::string::npos ? 30 : c.reply.find('[') + 1;
        // Inside the start tag, before and after the data's first byte,
        // at and around a read's end, inside the data, just before its end,
        // between the data and the end of the message.
        const std::vector<std::vector<std::size_t>> cut_sets = {
            {10},    {data_start - 1}, {data_start},           {data_start + 1}, {8191, 8192, 8193},
            {12345}, {size - 40},      {size - 30, size - 20}, {size - 2},       {100, 5000, 9000, 17000},
        };
        for (const auto& cuts : cut_sets) {
            const Streamed streamed = read_streamed(cut(c.reply, cuts));
            EXPECT_EQ(streamed.outcome, whole) << c.what << ", cut at " << testing::PrintToString(cuts);
            EXPECT_TRUE(streamed.through_data || !c.succeeds) << c.what << ", cut at " << testing::PrintToString(cuts);
        }
    }
}

// A read whose data goes to its ReplyData holds a piece of it at a time, so
// the message limit, which bounds what a session holds, does not bound it:
// the reply a whole read refuses as too large comes through.
TEST(StreamedRead, DataPastTheMessageLimitGoesThroughTheReplyData) {
    const std::string reply = with_zero(R"(<cliResult id="1">[)" + base64_of(LIMIT) + "]</cliResult>") +
                              with_zero(R"(<response id="1"/>)");
    EXPECT_EQ(read_whole(reply).error, "read: reply larger than 65536 bytes");
    for (const std::vector<std::size_t>& cuts : {std::vector<std::size_t>{10}, {8191, 8192, 8193}, {100, 40000}}) {
        const Streamed streamed = read_streamed(cut(reply, cuts));
        EXPECT_EQ(streamed.outcome.bytes.size(), LIMIT) << streamed.outcome;
        EXPECT_TRUE(streamed.through_data);
    }
}

}  // namespace
}  // namespace pelter
