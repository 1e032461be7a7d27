// The skin cache as the HTTP preview shows it: a stored file takes effect
// only once its skin's cache is cleared.
#include "support/devserver.hpp"

#include "pelter/skins.hpp"

#include <httplib.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace pelter {
namespace {

using test::DevServer;
using test::DevServerOptions;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Changes skins over a command session and looks at the outcome over HTTP, so that what is stored
// and what the preview shows can be told apart. In the cache tests the order of calls carries the
// meaning: a fetch fills the cache, a store then changes the file beneath it, and a clear lets the
// new content through. A further test holds raw sockets open with unfinished request heads to see
// that they neither block others nor last. The final one checks content types and the status codes
// of bad paths.
Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

struct Page {
    int status = 0;
    std::string body;
    std::string type;
};

// Opens a new client for each request. When no response comes at all the result is a default Page,
// whose status 0 matches no HTTP status, so the caller's comparison fails.
Page fetch(const DevServer& server, const std::string& path) {
    httplib::Client client(server.host(), server.http_port());
    auto response = client.Get(path);
    if (!response) return {};
    return {response->status, response->body, response->get_header_value("Content-Type")};
}

TEST(DevServerSkinCache, StoredFilesShowOnlyAfterTheCacheIsCleared) {
    DevServerOptions options;
    options.http = true;
    DevServer server = DevServer::start(options);
    ASSERT_NE(server.http_port(), 0);
    Session session = test::open_session(server);
    ASSERT_TRUE(create_skin(session, "blue"));
    ASSERT_TRUE(store_skin_file(session, "blue", "index.html", text_bytes("old look")));

    // These two fetches fill the cache, one with content and one with a miss. Without them the
    // stores below would show up at once.
    EXPECT_EQ(fetch(server, "/blue/index.html").body, "old look");
    EXPECT_EQ(fetch(server, "/blue/new.css").status, 404);

    ASSERT_TRUE(store_skin_file(session, "blue", "index.html", text_bytes("new look")));
    ASSERT_TRUE(store_skin_file(session, "blue", "new.css", text_bytes("p {}")));
    // Both the old bytes and the remembered 404 outlive the stores.
    EXPECT_EQ(fetch(server, "/blue/index.html").body, "old look");
    EXPECT_EQ(fetch(server, "/blue/new.css").status, 404);
    // The command language always reads what is stored.
    EXPECT_EQ(read_skin_file(session, "blue", "index.html").value_or(Bytes{}), text_bytes("new look"));

    ASSERT_TRUE(clear_skin_cache(session, "blue"));
    const Page page = fetch(server, "/blue/index.html");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "new look");
    EXPECT_EQ(page.type, "text/html; charset=utf-8");
    EXPECT_EQ(fetch(server, "/blue/new.css").body, "p {}");
}

TEST(DevServerSkinCache, ClearingOneSkinLeavesTheOthersCached) {
    DevServerOptions options;
    options.http = true;
    DevServer server = DevServer::start(options);
    Session session = test::open_session(server);
    for (const char* skin : {"blue", "red"}) {
        ASSERT_TRUE(create_skin(session, skin));
        ASSERT_TRUE(store_skin_file(session, skin, "a.txt", text_bytes("1")));
        // Caches "1" before "2" is stored, so each skin has a stale entry when the loop ends.
        EXPECT_EQ(fetch(server, std::string("/") + skin + "/a.txt").body, "1");
        ASSERT_TRUE(store_skin_file(session, skin, "a.txt", text_bytes("2")));
    }
    ASSERT_TRUE(clear_skin_cache(session, "blue"));
    EXPECT_EQ(fetch(server, "/blue/a.txt").body, "2");
    EXPECT_EQ(fetch(server, "/red/a.txt").body, "1");
}

// A plain blocking TCP connection to the preview, or -1.
int connect_to(const DevServer& server) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.http_port());
    ::inet_pton(AF_INET, server.host().c_str(), &address.sin_addr);
    // On success the caller owns the descriptor and must close it. After a failed connect it is
    // closed here.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// Reads until the peer closes; absent when it has not closed by `deadline`.
std::optional<std::string> read_to_close(int fd, Clock::time_point deadline) {
    std::string text;
    while (true) {
        // Worked out anew in each round, so a peer that keeps sending cannot push the deadline
        // back.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd waiting{fd, POLLIN, 0};
        // The check on left comes first because poll takes a negative time-out as no limit. A poll
        // that fails counts as not closed, like one that runs out.
        if (left <= 0ms || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char buffer[512];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // An error counts as closed too: a peer that closes with unread bytes pending may reset
        // the connection, and recv then returns -1.
        if (n <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

TEST(DevServerSkinCache, SlowHeadSendersNeitherHoldUpThePreviewNorStayForEver) {
    DevServerOptions options;
    options.http = true;
    options.extra_args = {"--http-timeout", "3"};
    DevServer server = DevServer::start(options);
    Session session = test::open_session(server);
    ASSERT_TRUE(create_skin(session, "blue"));
    ASSERT_TRUE(store_skin_file(session, "blue", "a.txt", text_bytes("page")));

    // More slow clients than the preview has workers (at most one a core, at
    // least 8), each sending its head a byte at a time, far more often than
    // any per-read time-out.
    const unsigned slow_clients = std::max(8u, std::thread::hardware_concurrency()) + 16;
    // The head has no empty line, not even where it wraps round to its start, so it is never
    // complete. At one byte every 100 ms its 49 bytes take about 5 s, well past the 3 s time-out.
    const std::string head = "GET /blue/a.txt HTTP/1.1\r\nHost: preview\r\nX-Slow: ";
    std::vector<int> slow;
    for (unsigned i = 0; i < slow_clients; ++i) {
        slow.push_back(connect_to(server));
        ASSERT_GE(slow.back(), 0);
    }
    const Clock::time_point start = Clock::now();
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        for (std::size_t i = 0; !done; ++i) {
            // MSG_NOSIGNAL turns a send to a closed connection into an error instead of a SIGPIPE
            // that would end the test program. MSG_DONTWAIT keeps one full socket from holding up
            // the others.
            for (const int fd : slow) ::send(fd, &head[i % head.size()], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(100ms);
        }
    });

    std::this_thread::sleep_for(500ms);
    httplib::Client client(server.host(), server.http_port());
    client.set_connection_timeout(2s);
    // The request starts about 0.5 s in and gives up reading near 2.5 s, before the slow clients
    // are cut off at 3 s. An answer therefore came while they were still connected.
    client.set_read_timeout(2s);
    const auto answered = client.Get("/blue/a.txt");
    EXPECT_TRUE(answered) << "a normal request waited behind the slow ones";
    if (answered) {
        EXPECT_EQ(answered->body, "page");
    }

    for (const int fd : slow) {
        // One deadline for the whole list, counted from start: the 3 s time-out and 5 s of slack.
        const auto rest = read_to_close(fd, start + 3s + 5s);
        EXPECT_TRUE(rest) << "a slow client was not cut off";
        if (rest) {
            EXPECT_TRUE(rest->empty() || rest->starts_with("HTTP/1.1 408")) << *rest;
        }
    }
    EXPECT_GE(Clock::now() - start, 3s);  // cut off by the time-out, not before
    done = true;
    // The thread must end before the sockets are closed, or it could send on a descriptor number
    // already given to something else.
    trickle.join();
    for (const int fd : slow) ::close(fd);
    EXPECT_NE(server.log_text().find("closed: request head not complete within 3 s"), std::string::npos);
}

TEST(DevServerSkinCache, PreviewServesTheSampleSkinAndRefusesBadPaths) {
    DevServerOptions options;
    options.http = true;
    options.import_skins = {{"quorl-blue", test::sample_skin_dir()}};
    DevServer server = DevServer::start(options);

    const Page index = fetch(server, "/quorl-blue/");
    EXPECT_EQ(index.status, 200);
    EXPECT_NE(index.body.find("css/site.css"), std::string::npos);
    const Page logo = fetch(server, "/quorl-blue/images/logo.png");
    EXPECT_EQ(logo.status, 200);
    EXPECT_EQ(logo.type, "image/png");
    EXPECT_TRUE(logo.body.starts_with("\x89PNG"));

    // An unknown skin is 404, while a malformed path is 400. The escaped dots decode to ".."
    // components, and the double slash leaves an empty one.
    EXPECT_EQ(fetch(server, "/no-such-skin/index.html").status, 404);
    EXPECT_EQ(fetch(server, "/quorl-blue/%2e%2e/%2e%2e/settings.txt").status, 400);
    EXPECT_EQ(fetch(server, "/quorl-blue/css//site.css").status, 400);
}

}  // namespace
}  // namespace pelter
