// Connecting to one of several addresses: a dead address is left behind
// after a short delay, the first connection wins, the others are closed.
#include "connect_race.hpp"

#include "support/error_values.hpp"
#include "peer_session.hpp"
#include "support/scripted_peer.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace pelter {
namespace {

using test::QUICK;
using test::ScriptedPeer;
using namespace std::chrono_literals;

// A host that does not parse fails the test but does not end it: the caller goes on with an empty
// address.
SocketAddress address_of(std::string_view host, std::uint16_t port) {
    auto address = parse_socket_address(host, port);
    EXPECT_TRUE(address) << host;
    return address.value_or(SocketAddress{});
}

// A loopback address that never answers a connection, as a broken route
// does: a listener that never accepts, whose queue is full, so that the
// system drops every further connection request unanswered.
class BlackHole {
public:
    // A failed step returns early with full_ still false, so a test must check ok() before it
    // relies on the address.
    BlackHole() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port is left at 0, so the system picks a free one, and getsockname writes it back
        // into the address that the connections below use. The backlog of 0 keeps the queue as
        // short as the system allows.
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 0) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        // Connections fill the queue until one is left waiting: from then on it is full.
        for (int i = 0; i < 8 && !full_; ++i) {
            // Non-blocking, so that connect returns at once and the poll below decides whether the
            // connection was made.
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            // The descriptors are kept open for the life of the object, so that the connections go
            // on holding their places in the queue.
            queued_.push_back(fd);
            (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), length);
            pollfd entry{fd, POLLOUT, 0};
            // A connection that finds a place becomes writable at once and the loop goes on to the
            // next. A poll that returns 0 after 500 ms means this one was neither made nor
            // refused: the queue is full.
            full_ = ::poll(&entry, 1, 500) == 0;
        }
    }
    ~BlackHole() {
        for (const int fd : queued_) ::close(fd);
        if (listener_ >= 0) ::close(listener_);
    }
    // A copy would close the same descriptors a second time.
    BlackHole(const BlackHole&) = delete;
    BlackHole& operator=(const BlackHole&) = delete;

    bool ok() const { return full_; }
    SocketAddress address() const { return address_of("127.0.0.1", port_); }
    std::string text() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> queued_;
    bool full_ = false;
};

// A port on loopback where nothing listens.
std::uint16_t refusing_port() {
    // Binding to port 0 gets a free port from the system. The socket never listens and is closed
    // before the number is returned, so a connection to that port is refused rather than left
    // waiting.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The listing of /proc/self/fd includes the descriptor opened to read it. Every call counts that
// one alike, so two counts can be compared, but a single count is one too high.
std::size_t open_descriptors() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

TEST(ConnectRacing, ADeadAddressBeforeTheServerIsLeftBehind) {
    const BlackHole hole;
    ASSERT_TRUE(hole.ok()) << "the system answered every connection to a full queue";
    const std::uint16_t refused = refusing_port();
    struct Case {
        const char* what;
        std::vector<std::string> before;  // "hole" or "refused", then the server
        std::vector<std::string> after;
    };
    const Case cases[] = {
        {"a black hole first", {"hole"}, {}}, {"two black holes first", {"hole", "hole"}, {}},
        {"a refusal first", {"refused"}, {}}, {"a black hole, a refusal", {"hole", "refused"}, {}},
        {"the server first", {}, {"hole"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedPeer peer(ScriptedPeer::accept_all());
        const auto dead = [&](const std::string& kind) {
            return kind == "hole" ? hole.address() : address_of("127.0.0.1", refused);
        };
        std::vector<SocketAddress> addresses;
        for (const std::string& kind : c.before) addresses.push_back(dead(kind));
        // The server stands between the two lists of dead addresses, so one table covers both dead
        // addresses to get past and one that should not matter.
        addresses.push_back(address_of("127.0.0.1", peer.port()));
        for (const std::string& kind : c.after) addresses.push_back(dead(kind));

        // Counted once the peer exists, so that its descriptors at this point are part of the
        // baseline.
        const std::size_t descriptors = open_descriptors();
        {
            // Far less than the time-out: the dead attempts must not use it up.
            auto fd = connect_racing(addresses, 5s);
            ASSERT_TRUE(fd) << fd.error();
            Session session(*fd, QUICK);
            // A descriptor alone does not show which address won; a login that is answered does,
            // since neither kind of dead address can reply.
            EXPECT_TRUE(login(session, "u", "p")) << "connected to the server";
            EXPECT_EQ(peer.connections(), 1u);
        }
        // The winner is closed with its session, and the peer's side with it:
        // whatever is still open is an attempt that lost.
        ASSERT_TRUE(peer.wait_closed(1));
        EXPECT_EQ(open_descriptors(), descriptors);
    }
}

TEST(ConnectRacing, WhenNoneConnectsEveryAddressIsNamed) {
    const BlackHole hole;
    ASSERT_TRUE(hole.ok()) << "the system answered every connection to a full queue";
    const std::uint16_t refused = refusing_port();
    const std::string refused_text = "127.0.0.1:" + std::to_string(refused);
    const std::string timed_out = ": connection timed out";
    struct Case {
        const char* what;
        std::vector<SocketAddress> addresses;
        std::chrono::milliseconds limit;
        std::chrono::milliseconds delay;
        Error error;
    };
    // The limit and the delay decide which attempts start. With 600 ms and 100 ms the second
    // starts while the first still waits, and both time out. With a delay of 10 s against 300 ms,
    // the second address can get its turn only through a refusal of the first; when the first is a
    // black hole, it is reported as not tried. A single address is passed to the error as a
    // separate argument, while several are joined into one text in the order given.
    const Case cases[] = {
        {"one address", {hole.address()}, 300ms, 100ms, transport("connection timed out", hole.text())},
        {"both under way at the end",
         {hole.address(), hole.address()},
         600ms,
         100ms,
         transport(hole.text() + timed_out + "; " + hole.text() + timed_out)},
        {"a refusal hands the turn on",
         {address_of("127.0.0.1", refused), hole.address()},
         300ms,
         10s,
         transport(refused_text + ": " + os_error_text(ECONNREFUSED) + "; " + hole.text() + timed_out)},
        {"the time-out came before the turn",
         {hole.address(), address_of("127.0.0.1", refused)},
         300ms,
         10s,
         transport(hole.text() + timed_out + "; " + refused_text + ": not tried, connect time-out spent")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t descriptors = open_descriptors();
        EXPECT_EQ(connect_racing(c.addresses, c.limit, c.delay), std::unexpected(c.error));
        // Attempts still under way when the time runs out must be closed too, although no caller
        // ever receives their descriptors.
        EXPECT_EQ(open_descriptors(), descriptors);
    }
}

TEST(ConnectRacing, TheFamiliesTakeTurns) {
    const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
        {{"[::1]", "[::2]", "127.0.0.1", "127.0.0.2"}, {"[::1]", "127.0.0.1", "[::2]", "127.0.0.2"}},
        {{"127.0.0.1", "[::1]", "[::2]", "[::3]"}, {"127.0.0.1", "[::1]", "[::2]", "[::3]"}},
        {{"127.0.0.1", "127.0.0.2", "127.0.0.3", "[::1]"}, {"127.0.0.1", "[::1]", "127.0.0.2", "127.0.0.3"}},
        {{"[::1]"}, {"[::1]"}},
        {{}, {}},
    };
    for (const auto& [given, tried] : cases) {
        std::vector<SocketAddress> addresses;
        // Nothing is connected here, so the port only has to match the ":1" added to the expected
        // texts.
        for (const std::string& host : given) addresses.push_back(address_of(host, 1));
        std::vector<std::string> order;
        for (const SocketAddress& address : interleave_families(addresses)) order.push_back(address_text(address));
        std::vector<std::string> expected;
        for (const std::string& host : tried) expected.push_back(host + ":1");
        EXPECT_EQ(order, expected);
    }
}

}  // namespace
}  // namespace pelter
