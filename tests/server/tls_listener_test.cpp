// The development server's TLS listener as a careful server keeps it: a
// plain client is told why and let go, a handshake that stalls ends at the
// login time-out and holds no other connection meanwhile.
#include "support/devserver.hpp"
#include "support/test_certificates.hpp"

#include "pelter/session.hpp"
#include "pelter/skins.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace pelter {
namespace {

using test::DevServer;
using test::DevServerOptions;
using test::TestAuthority;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Socket {
    int fd = -1;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

Socket raw_connection(const DevServer& server) {
    Socket socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        ::close(socket.fd), socket.fd = -1;
    return socket;
}

// What the server sent until it closed the connection; none when it had not
// closed it within `limit`.
std::optional<std::string> read_until_closed(int fd, std::chrono::milliseconds limit) {
    std::string got;
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        pollfd waiting{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (::poll(&waiting, 1, static_cast<int>(std::max<long long>(1, left.count()))) <= 0) continue;
        char bytes[4096];
        const ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
        if (n <= 0) return got;
        got.append(bytes, static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

// The server closes a connection before it logs why: waits for the line.
bool log_shows(const DevServer& server, const std::string& line) {
    for (const auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(20ms))
        if (server.log_text().find(line) != std::string::npos) return true;
    return false;
}

class TlsListener : public ::testing::Test {
protected:
    DevServer start(std::vector<std::string> more = {}) {
        DevServerOptions options;
        options.extra_args = {"--tls-cert", issued_.certificate.string(), "--tls-key", issued_.key.string()};
        options.extra_args.insert(options.extra_args.end(), more.begin(), more.end());
        return DevServer::start(options);
    }

    TestAuthority authority_{"listener test authority"};
    test::IssuedCertificate issued_ = authority_.issue("server", {{"localhost"}, {"127.0.0.1"}});
};

TEST_F(TlsListener, PlainClientIsToldWhyAndClosed) {
    const DevServer server = start();
    const Socket plain = raw_connection(server);
    ASSERT_GE(plain.fd, 0);
    const std::string opening = std::string("<request id=\"1\"/>") + '\0';  // with its zero byte
    ASSERT_EQ(::send(plain.fd, opening.data(), opening.size(), MSG_NOSIGNAL), static_cast<ssize_t>(opening.size()));
    const auto sent = read_until_closed(plain.fd, 5s);
    ASSERT_TRUE(sent) << "the server kept a plain client on its TLS port";
    EXPECT_EQ(*sent, std::string("<response errorText=\"TLS required on this port\"/>") + '\0');
    EXPECT_TRUE(log_shows(server, "closed: plain TCP on the TLS port")) << server.log_text();
}

TEST_F(TlsListener, StalledHandshakesHoldNoOtherConnectionAndEndAtTheLoginTimeOut) {
    const DevServer server = start({"--login-timeout", "2"});
    const Socket silent = raw_connection(server);      // says nothing at all
    const Socket half_hello = raw_connection(server);  // starts a handshake, then stalls
    ASSERT_GE(silent.fd, 0);
    ASSERT_GE(half_hello.fd, 0);
    const char record_start[] = {0x16, 0x03, 0x01};
    ASSERT_EQ(::send(half_hello.fd, record_start, sizeof record_start, MSG_NOSIGNAL), 3);

    // Meanwhile a client with a whole handshake is served at once.
    auto session = connect(server.host(), server.port(), {}, TlsSettings{authority_.ca_file().string()});
    ASSERT_TRUE(session) << session.error();
    ASSERT_TRUE(login(*session, server.user(), server.password()));
    EXPECT_TRUE(list_skins(*session));

    EXPECT_TRUE(read_until_closed(silent.fd, 10s)) << "a silent client kept its connection";
    EXPECT_TRUE(read_until_closed(half_hello.fd, 10s)) << "a stalled handshake kept its connection";
    EXPECT_TRUE(log_shows(server, "closed: no TLS handshake began")) << server.log_text();
    EXPECT_TRUE(log_shows(server, "closed: TLS: handshake timed out")) << server.log_text();
}

}  // namespace
}  // namespace pelter
