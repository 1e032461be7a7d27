// A deploy against a server that, at the first store, writes far more than
// the connection holds before it reads on: the client goes on reading while
// its own writes wait for room, so that neither side waits for the other
// and every file is stored.
#include "fault_support.hpp"
#include "support/scripted_peer.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

namespace pelter::test {
namespace {

using E = DeployEvent;

constexpr std::size_t FILES = 16;
constexpr std::size_t FILE_BYTES = std::size_t{1} << 20;  // the files together pass the window's bytes

// Requests on the connection: 0 the opening, 1 the login, 2 the skin list
// (answered empty), then the skin's creation, the stores and the cache.
// The first request with a file's content in it is answered after 48 MiB of
// messages of no request, more than the socket buffers of both sides hold.
ScriptedPeer::Script talkative_at_first_store() {
    std::string chatter;
    while (chatter.size() < (std::size_t{1} << 20))
        chatter += msg("<event>" + std::string(256 << 10, 'c') + "</event>");
    return [chatter, flooded = false](std::size_t index, const std::string& request) mutable {
        const std::string id = request_id(request);
        if (index == 2) return messages({cli_result_message(id, "()"), response(id)});
        if (flooded || request.size() < FILE_BYTES) return messages({response(id)});
        flooded = true;
        PeerAnswer flood{{}, false, 0ms};
        for (int i = 0; i < 48; ++i) flood.pieces.push_back(chatter);
        flood.pieces.push_back(msg(response(id)));
        return flood;
    };
}

TEST(TalkativeServer, ADeployGoesOnReadingWhileItsWritesWait) {
    TempDir source;
    for (std::size_t i = 0; i < FILES; ++i)
        source.write("f" + std::to_string(10 + i) + ".bin", std::string(FILE_BYTES, static_cast<char>('a' + i)));
    // A small receive buffer: the client's writes find no room soon.
    ScriptedPeer peer(talkative_at_first_store(), {}, AF_INET, 64 << 10);
    ASSERT_TRUE(peer.ok());
    JobRequest settings{
        .skin_name = "talk",
        .source_dir = source.path().string(),
        .server = peer.host(),
        .user = "admin",
        .password = "pw",
        .port = peer.port(),
        // Without reading on, the deploy would stall for the whole send time-out.
        .timeouts = Timeouts{.connect = 5s, .receive = 10s, .send = 10s},
    };
    const auto events = run_job<E>([&](Sender<E> sender) { run_deploy({settings, DeployKind::Full}, sender); });
    ASSERT_FALSE(events.empty());
    const auto* done = std::get_if<E::Done>(&events.back().value);
    ASSERT_NE(done, nullptr) << ::testing::PrintToString(describe(events));
    EXPECT_EQ(done->uploaded, FILES);
    EXPECT_EQ(done->errors, 0u);
    EXPECT_EQ(done->bytes, FILES * FILE_BYTES);
}

}  // namespace
}  // namespace pelter::test
