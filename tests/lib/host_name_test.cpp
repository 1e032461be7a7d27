// Servers given by name: which texts count as host names, and connecting
// to the addresses a name resolves to.
#include "host_name.hpp"

#include "pelter/session.hpp"
#include "peer_session.hpp"
#include "support/scripted_peer.hpp"

#include "support/error_values.hpp"

#include <cerrno>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace pelter {
namespace {

using test::QUICK;
using test::ScriptedPeer;

TEST(HostName, FollowsTheLabelRules) {
    struct Case {
        std::string text;
        bool name;
    };
    const Case cases[] = {
        {"localhost", true},
        {"mail.example.com", true},
        {"mail.example.com.", true},
        {"a-b.x9", true},
        {"3com.example", true},
        {"xn--bcher-kva.example", true},
        {std::string(63, 'a') + ".example", true},
        {std::string(64, 'a') + ".example", false},
        {std::string(126, 'a').replace(1, 1, ".") + "." + std::string(126, 'b'), false},  // 254 long
        {"", false},
        {".", false},
        {"a..b", false},
        {".example", false},
        {"-a.example", false},
        {"a-.example", false},
        {"a_b.example", false},
        {"ex ample", false},
        {"example.com..", false},
        {"m\xc3\xbcnchen.example", false},
        {"127.0.0.256", false},  // all-digit last label: a mistyped address, not a name
        {"10.1.2", false},
        {"127.1", false},  // an old short form of 127.0.0.1
        {"0x7f.0.0.1", false},
        {"0x7f000001", false},
        {"[::1]", false},
        {"::1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_host_name(c.text), c.name) << c.text;
}

TEST(HostName, ResolvesLocalhost) {
    const auto addresses = resolve_host("localhost", 4242);
    ASSERT_TRUE(addresses) << addresses.error();
    ASSERT_FALSE(addresses->empty());
    for (const auto& address : *addresses) EXPECT_TRUE(address_text(address).ends_with(":4242"));
}

TEST(ConnectByName, ReachesTheServerOfLocalhost) {
    ScriptedPeer peer(ScriptedPeer::accept_all());
    auto session = connect("localhost", peer.port(), QUICK);
    ASSERT_TRUE(session) << session.error();
    EXPECT_TRUE(login(*session, "u", "p")) << "a session over a resolved address is a session";
    EXPECT_EQ(peer.connections(), 1u);
}

TEST(ConnectByName, RefusalNamesTheNameAndEveryAddressTried) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);  // nothing listens there now
    const std::string port = std::to_string(ntohs(address.sin_port));

    const auto addresses = resolve_host("localhost", ntohs(address.sin_port));
    ASSERT_TRUE(addresses) << addresses.error();
    std::string tried;
    for (const auto& one : *addresses)
        tried += (tried.empty() ? "" : "; ") + address_text(one) + ": " + os_error_text(ECONNREFUSED);

    const auto session = connect("localhost", ntohs(address.sin_port), QUICK);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind, ErrorKind::Transport);
    EXPECT_EQ(error_text(session.error()), "connect localhost:" + port + ": " + tried);
    EXPECT_NE(error_text(session.error()).find("127.0.0.1:" + port), std::string::npos);
}

TEST(ConnectByName, NameThatDoesNotResolveSaysSo) {
    // .invalid is reserved: no resolver may answer it with an address.
    const auto session = connect("nowhere.invalid", 11024, QUICK);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind, ErrorKind::Transport);
    EXPECT_EQ(session.error().context, "connect nowhere.invalid:11024: name not resolved") << session.error();
}

}  // namespace
}  // namespace pelter
