// The client's side of TLS where no certificate is needed to see it: a CA
// file that cannot be read, and a server that never answers the hello.
#include "pelter/session.hpp"
#include "peer_session.hpp"
#include "support/scripted_peer.hpp"

#include "support/error_values.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace pelter {
namespace {

using test::QUICK;
using test::ScriptedPeer;
using Clock = std::chrono::steady_clock;

TEST(TlsConnect, UnreadableCaFileFailsBeforeAnyConnection) {
    ScriptedPeer peer(ScriptedPeer::accept_all());
    const auto session = connect(peer.host(), peer.port(), QUICK, TlsSettings{"/nonexistent/ca.pem"});
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind, ErrorKind::LocalFile);
    EXPECT_TRUE(error_text(session.error()).starts_with("TLS: CA file /nonexistent/ca.pem: ")) << session.error();
    EXPECT_EQ(peer.connections(), 0u);
}

TEST(TlsConnect, ServerThatNeverAnswersTheHelloEndsAtTheConnectTimeOut) {
    // Takes the hello's bytes as requests and answers none of them.
    ScriptedPeer peer(ScriptedPeer::in_order({}));
    const auto started = Clock::now();
    const auto session = connect(peer.host(), peer.port(), QUICK, TlsSettings{});
    const auto took = Clock::now() - started;
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), make_error(ErrorKind::Transport, "TLS: handshake timed out",
                                          "connect " + peer.host() + ":" + std::to_string(peer.port())));
    EXPECT_GE(took, QUICK.connect);
}

}  // namespace
}  // namespace pelter
