// Clients that hold the server's connections or memory: endless or big
// messages before a login, more bytes than the server's budget, and clients
// that trickle a byte now and then. Raw sockets stand for the hostile ones.
#include "support/devserver.hpp"

#include "obfuscate.hpp"
#include "pelter/base64.hpp"
#include "pelter/session.hpp"
#include "pelter/skins.hpp"
#include "stored_words.hpp"

#include "support/error_values.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace pelter {
namespace {

using test::DevServer;
using test::DevServerOptions;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

DevServer start_with(std::vector<std::string> args) {
    DevServerOptions options;
    options.extra_args = std::move(args);
    return DevServer::start(options);
}

// Whether the server has closed `fd` (anything it sent is dropped).
bool closed_by_server(int fd) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 0) <= 0) return false;
    char bytes[4096];
    return ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT) <= 0;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Whether the server has taken every byte sent on `fd` out of its socket:
// no byte of the connection waits in either side's kernel queue, as
// /proc/net/tcp shows them (loopback, IPv4).
bool server_has_read_all(int fd) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
    const unsigned port = ntohs(local.sin_port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    bool seen = false;
    while (std::getline(table, line)) {
        unsigned slot = 0, local_ip = 0, local_port = 0, remote_ip = 0, remote_port = 0, state = 0;
        unsigned long tx = 0, rx = 0;
        if (std::sscanf(line.c_str(), " %u: %x:%x %x:%x %x %lx:%lx", &slot, &local_ip, &local_port, &remote_ip,
                        &remote_port, &state, &tx, &rx) != 8)
            continue;
        if (local_port != port && remote_port != port) continue;
        seen = true;
        if (tx != 0 || rx != 0) return false;
    }
    return seen;
}

// A plain TCP connection to the server, from `source` (any address of
// 127.0.0.0/8 is this machine's loopback); closed when it ends.
struct RawConnection {
    int fd = -1;
    explicit RawConnection(const DevServer& server, const char* source = nullptr) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (source) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &local.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                ::close(fd);
                fd = -1;
                return;
            }
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(server.port());
        ::inet_pton(AF_INET, server.host().c_str(), &address.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    ~RawConnection() {
        if (fd >= 0) ::close(fd);
    }
};

// Sends one byte of `text` on each connection every 200 ms until the server
// has closed them all or `limit` has passed; returns how long each lasted.
std::vector<Clock::duration> trickle(const std::vector<int>& connections, std::string_view text,
                                     Clock::duration limit) {
    const auto began = Clock::now();
    std::vector<Clock::duration> lasted(connections.size(), Clock::duration::max());
    for (std::size_t sent = 0; Clock::now() - began < limit; ++sent) {
        bool all_closed = true;
        for (std::size_t i = 0; i < connections.size(); ++i) {
            if (lasted[i] != Clock::duration::max()) continue;
            if (closed_by_server(connections[i])) {
                lasted[i] = Clock::now() - began;
                continue;
            }
            all_closed = false;
            (void)send_all(connections[i], text.substr(sent % text.size(), 1));
        }
        if (all_closed) break;
        std::this_thread::sleep_for(200ms);
    }
    return lasted;
}

std::size_t count_of(const std::string& text, std::string_view part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// The server's resident memory in KiB.
std::uint64_t resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
    ADD_FAILURE() << "no VmRSS for " << pid;
    return 0;
}

using test::next_response;

Timeouts quick_timeouts() {
    Timeouts timeouts;
    timeouts.receive = 5s;
    return timeouts;
}

Session connected(const DevServer& server) {
    auto session = connect(server.host(), server.port(), quick_timeouts());
    if (!session) throw std::runtime_error("connect: " + error_text(session.error()));
    return std::move(*session);
}

Bytes filled(std::size_t size) { return Bytes(size, 0x41); }

std::string cli_request(std::string_view id, std::string_view command) { return reveal_format(REQ_CLI, {id, command}); }

TEST(DevServerConnectionLimits, MessagesBeforeTheLoginAreSmall) {
    DevServer server = DevServer::start();
    for (const auto& [user_bytes, error] : {std::pair{std::size_t{8000}, "login refused: wrong user or password"},
                                            std::pair{std::size_t{20'000}, "login refused: message too large"}}) {
        SCOPED_TRACE(user_bytes);
        Session session = connected(server);
        auto refused = login(session, std::string(user_bytes, 'u'), "wrong");
        ASSERT_FALSE(refused);
        EXPECT_EQ(error_text(refused.error()), error);
    }
    // An opening of 1.4 MB and 120,000 attributes is refused for its size,
    // without being read as XML at all.
    std::string attributes;
    for (int i = 0; i < 120'000; ++i) attributes += " a" + std::to_string(i) + "=\"x\"";
    std::string opening = reveal_format(REQ_OPENING, {"1"});
    opening.insert(opening.rfind('/'), attributes);
    Session session = connected(server);
    ASSERT_TRUE(send_message(session, opening));
    const std::string reply = next_response(session);
    EXPECT_NE(reply.find("errorText=\"message too large\""), std::string::npos) << reply;
    EXPECT_NE(reply.find("id=\"1\""), std::string::npos) << reply;
    Session fresh = test::open_session(server);
    EXPECT_TRUE(list_skins(fresh));
}

TEST(DevServerConnectionLimits, EndlessMessagesBeforeTheLoginDoNotGrowTheServer) {
    DevServer server = start_with({"--max-connections", "16"});
    const std::uint64_t before = resident_kib(server.pid());
    {
        const std::string block(1 << 20, 'x');
        std::vector<std::unique_ptr<RawConnection>> flooding;
        for (int i = 0; i < 8; ++i) {
            flooding.push_back(std::make_unique<RawConnection>(server));
            ASSERT_GE(flooding.back()->fd, 0);
            for (int mib = 0; mib < 16 && send_all(flooding.back()->fd, block); ++mib) {}
        }
        // 128 MiB sent without a zero byte, the connections still open.
        EXPECT_LT(resident_kib(server.pid()), before + 24 * 1024) << "started at " << before << " KiB";
    }
    // A big store after a login still fits the default budget.
    Session session = test::open_session(server);
    ASSERT_TRUE(create_skin(session, "blue"));
    ASSERT_TRUE(store_skin_file(session, "blue", "big.bin", filled(32 << 20)));
    auto files = list_skin_files(session, "blue");
    ASSERT_TRUE(files) << files.error();
    EXPECT_EQ(*files, (std::vector<SkinFile>{{"big.bin", 32u << 20}}));
}

// The answer to a message of `bytes` bytes that is no store (stores are
// written as they arrive and hold no more than a read).
std::string answer_to_big_message(Session& session, std::size_t bytes) {
    std::string message(bytes, 'y');
    message += '\0';
    if (!send_all(session.fd(), message)) return "send failed";
    return test::next_response(session);
}

TEST(DevServerConnectionLimits, TheServerWideBudgetRefusesWhatWouldExceedIt) {
    DevServer server = start_with({"--max-buffered", "5M"});
    Session session = test::open_session(server);
    ASSERT_TRUE(create_skin(session, "blue"));
    const std::string busy = "<response errorText=\"server busy\"/>";
    EXPECT_EQ(answer_to_big_message(session, 4 << 20), busy);
    // A store is taken in as it comes: a file bigger than the budget is stored.
    ASSERT_TRUE(store_skin_file(session, "blue", "big.bin", filled(6 << 20)));
    ASSERT_TRUE(store_skin_file(session, "blue", "small.bin", filled(1 << 20)));

    // Another client's unfinished message holds its part of the budget.
    // Buffers grow twofold and are counted whole: 1.5 MB unfinished hold
    // 2 MiB, and the next message of 2 MB asks for 4 MiB more.
    auto holder = std::make_unique<Session>(test::open_session(server));
    ASSERT_TRUE(send_all(holder->fd(), std::string(3 << 19, 'x')));
    // The holder's buffer must have grown before the messages begin: one in
    // hand while it grows would have the holder refused instead.
    for (const auto until = Clock::now() + 5s; !server_has_read_all(holder->fd()) && Clock::now() < until;)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(server_has_read_all(holder->fd()));
    bool refused = false;
    for (const auto until = Clock::now() + 5s; !refused && Clock::now() < until;)
        refused = answer_to_big_message(session, 2 << 20) == busy;
    EXPECT_TRUE(refused);
    holder.reset();  // and gives it back when it goes
    bool served = false;
    for (const auto until = Clock::now() + 5s; !served && Clock::now() < until;)
        served = answer_to_big_message(session, 2 << 20) != busy;
    EXPECT_TRUE(served);
    EXPECT_NE(server.log_text().find("request error: server busy"), std::string::npos);
}

TEST(DevServerConnectionLimits, TricklingClientsAreClosedWhenTheLoginTakesTooLong) {
    DevServer server = start_with({"--max-connections", "2", "--login-timeout", "1"});
    RawConnection first(server);
    RawConnection second(server);
    const std::vector<Clock::duration> lasted = trickle({first.fd, second.fd}, reveal_format(REQ_OPENING, {"1"}), 10s);
    for (const Clock::duration time : lasted) {
        EXPECT_GE(time, 900ms) << "closed before its time";
        EXPECT_LT(time, 5s) << "still open";
    }
    Session session = test::open_session(server);
    EXPECT_TRUE(list_skins(session));
    EXPECT_EQ(count_of(server.log_text(), "closed: no login within 1 s"), 2u) << server.log_text();
}

// Connections that held their slot for the whole login time-out count
// against their address as failed logins: its next wrong guess waits the
// fourth step of the back-off (800 ms), not the first (100 ms).
TEST(DevServerConnectionLimits, ConnectionsThatNeverLogInCountAgainstTheirAddress) {
    DevServer server = start_with({"--login-timeout", "1"});
    {
        std::vector<std::unique_ptr<RawConnection>> silent;
        for (int i = 0; i < 3; ++i) silent.push_back(std::make_unique<RawConnection>(server));
        for (const auto& connection : silent) {
            pollfd waiting{connection->fd, POLLIN, 0};
            ASSERT_EQ(::poll(&waiting, 1, 10'000), 1) << "a silent connection was kept";
        }
    }
    for (const auto until = Clock::now() + 5s;
         count_of(server.log_text(), "closed: no login within 1 s") < 3 && Clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    Session session = connected(server);
    const auto began = Clock::now();
    ASSERT_FALSE(login(session, server.user(), "guess"));
    EXPECT_GE(Clock::now() - began, 800ms);
}

// Logged in, with the idle time-out at 1 s: a byte every 200 ms no longer
// keeps the connection, while a big store arriving at a fair pace over
// longer than the idle time-out is not cut off.
TEST(DevServerConnectionLimits, AMessageAfterTheLoginMustArriveWithinItsDeadline) {
    DevServer server = start_with({"--idle-timeout", "1"});
    Session trickling = test::open_session(server);
    const std::vector<Clock::duration> lasted = trickle({trickling.fd()},
                                                        cli_request(trickling.take_id(), reveal(CMD_LIST_SKINS)), 10s);
    EXPECT_GE(lasted.front(), 900ms) << "closed before its time";
    EXPECT_LT(lasted.front(), 5s) << "still open";
    EXPECT_NE(server.log_text().find("closed: message not whole after"), std::string::npos) << server.log_text();

    Session storing = test::open_session(server);
    ASSERT_TRUE(create_skin(storing, "blue"));
    const Bytes content = filled(2 << 20);
    const std::string id = storing.take_id();
    const std::string store = cli_request(
        id, reveal_format(CMD_STORE_SKIN_FILE, {"blue", "slow.bin", base64_encode(content)}));
    const std::size_t piece = store.size() / 4 + 1;
    for (std::size_t at = 0; at < store.size(); at += piece) {
        ASSERT_TRUE(send_all(storing.fd(), std::string_view(store).substr(at, piece)));
        std::this_thread::sleep_for(400ms);
    }
    ASSERT_TRUE(send_all(storing.fd(), std::string(1, '\0')));
    const std::string reply = next_response(storing);
    EXPECT_NE(reply.find("id=\"" + id + "\""), std::string::npos) << reply;
    EXPECT_EQ(reply.find("errorText"), std::string::npos) << reply;
    EXPECT_EQ(read_skin_file(storing, "blue", "slow.bin").value_or(Bytes{}), content);
}

// What the server sent on `fd` before it closed it; none while it is open.
std::optional<std::string> sent_before_closing(int fd) {
    std::string got;
    char bytes[4096];
    while (true) {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, 0) <= 0) return std::nullopt;
        const ssize_t n = ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
        if (n <= 0) return got;
        got.append(bytes, static_cast<std::size_t>(n));
    }
}

// Whether a connection from `source` has its opening answered, not refused.
bool opening_answered(const DevServer& server, const char* source) {
    const RawConnection connection(server, source);
    if (connection.fd < 0 || !send_all(connection.fd, reveal_format(REQ_OPENING, {"1"}) + '\0')) return false;
    pollfd waiting{connection.fd, POLLIN, 0};
    char reply[256];
    if (::poll(&waiting, 1, 5000) <= 0) return false;
    const ssize_t n = ::recv(connection.fd, reply, sizeof reply, 0);
    return n > 0 && std::string_view(reply, static_cast<std::size_t>(n)).find("id=\"1\"") != std::string_view::npos;
}

// One host with 70 connections that never log in, as many as the server
// takes in all and more: it holds only its own share, every further one is
// told why it is turned away, and other hosts still log in. Each one's
// slots come back when its connections end.
TEST(DevServerConnectionLimits, OneAddressHoldsOnlyItsShareOfTheConnections) {
    DevServer server = DevServer::start();  // the defaults: 64 in all, 32 per address
    constexpr int HELD = 32;
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 70; ++i) {
        slow.push_back(std::make_unique<RawConnection>(server, "127.0.0.2"));
        ASSERT_GE(slow.back()->fd, 0) << "connection " << i;
    }
    // Served after the 70 were accepted (in turn), and from another address.
    Session other = test::open_session(server);
    EXPECT_TRUE(list_skins(other));
    int refused = 0;
    for (const auto& connection : slow) {
        const auto sent = sent_before_closing(connection->fd);
        if (!sent) continue;
        ++refused;
        EXPECT_EQ(*sent, std::string("<response errorText=\"too many connections from this address\"/>") + '\0');
    }
    EXPECT_EQ(refused, 70 - HELD);
    EXPECT_EQ(count_of(server.log_text(), "refused: too many connections from this address (127.0.0.2)"),
              static_cast<std::size_t>(70 - HELD));

    // A third address takes what is left; the server's own limit then
    // turns away the next, whatever its address.
    std::vector<std::unique_ptr<RawConnection>> third;
    for (int i = 0; i < 64 - HELD - 1; ++i) third.push_back(std::make_unique<RawConnection>(server, "127.0.0.3"));
    RawConnection beyond(server, "127.0.0.4");
    ASSERT_GE(beyond.fd, 0);
    std::optional<std::string> sent;
    for (const auto until = Clock::now() + 10s; !sent && Clock::now() < until; std::this_thread::sleep_for(10ms))
        sent = sent_before_closing(beyond.fd);
    ASSERT_TRUE(sent) << "the server took more connections than it may";
    EXPECT_EQ(*sent, std::string("<response errorText=\"too many connections\"/>") + '\0');

    slow.clear();
    third.clear();
    bool back = false;
    for (const auto until = Clock::now() + 10s; !back && Clock::now() < until; std::this_thread::sleep_for(20ms))
        back = opening_answered(server, "127.0.0.2");
    EXPECT_TRUE(back) << "the address did not get its slots back";
}

TEST(DevServerConnectionLimits, HelpShowsTheLimitsAndBadValuesAreRefused) {
    // --help prints and exits before the data directory is needed.
    const std::string help = [] {
        std::string text;
        FILE* out = ::popen(PELTER_DEVSERVER_PATH " --help", "r");
        char chunk[4096];
        for (std::size_t n; out && (n = std::fread(chunk, 1, sizeof chunk, out)) > 0;) text.append(chunk, n);
        if (out) ::pclose(out);
        return text;
    }();
    for (const char* option :
         {"--max-login-message", "--max-buffered", "--login-timeout", "--max-connections-per-address"}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
        EXPECT_THROW(start_with({option, "0"}), std::runtime_error) << option;
    }
}

}  // namespace
}  // namespace pelter
