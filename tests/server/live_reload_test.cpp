// The preview reloads its pages itself: a test client of a skin's event
// stream sees "reload" after that skin's cache is cleared, and only then;
// / lists the skins and /SKIN leads to /SKIN/.
#include "support/devserver.hpp"

#include "pelter/skins.hpp"

#include <httplib.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace pelter {
namespace {

using test::DevServer;
using test::DevServerOptions;
using namespace std::chrono_literals;

// Tests a running preview server from the outside. Each test starts its own DevServer with HTTP
// on, creates and fills skins through a Session, and then checks what an HTTP client gets, so a
// file stored or a cache cleared on the session has to show on the HTTP side. StreamClient reads
// raw bytes, for replies that stay open or whose header lines must be seen exactly as sent; fetch
// gets a whole reply through httplib. No skin carries over from one test to the next.
Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

DevServer preview_server(std::vector<std::string> extra_args = {}) {
    DevServerOptions options;
    options.http = true;
    options.extra_args = std::move(extra_args);
    return DevServer::start(options);
}

// A raw HTTP client that keeps its connection, as a browser's EventSource
// does, and shows the bytes as they came.
class StreamClient {
public:
    // A failed connect is not reported here: the request is never sent, so the first read_until
    // returns false with received() empty, and the test's assertion fails there.
    StreamClient(const DevServer& server, const std::string& path) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(server.http_port());
        ::inet_pton(AF_INET, server.host().c_str(), &address.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        const std::string head = "GET " + path + " HTTP/1.1\r\nHost: preview\r\nAccept: text/event-stream\r\n\r\n";
        ::send(fd_, head.data(), head.size(), MSG_NOSIGNAL);
    }
    ~StreamClient() { ::close(fd_); }
    StreamClient(const StreamClient&) = delete;
    StreamClient& operator=(const StreamClient&) = delete;

    // Reads until `text` has arrived (true) or the server ends the
    // connection or 20 s pass (false); what arrived stays in received().
    bool read_until(std::string_view text) {
        // The deadline is fixed once, so a server that keeps sending small pieces cannot stretch
        // the wait.
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        // The search covers everything received so far, not just the newest piece. Text split over
        // two reads is still found, but text that came earlier matches at once without any
        // reading.
        while (received_.find(text) == std::string::npos) {
            // Rounded up, so a remainder of 0.4 ms becomes a 1 ms wait; rounded down it would be 0
            // and give up before the deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd waiting{fd_, POLLIN, 0};
            // A timeout or an interrupted poll goes round again, and the deadline check above
            // decides whether to stop.
            if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            received_.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    const std::string& received() const { return received_; }

private:
    int fd_ = -1;
    std::string received_;
};

TEST(PreviewLiveReload, AClearOfTheSkinsCacheSendsReloadToItsStreamOnly) {
    DevServer server = preview_server();
    Session session = test::open_session(server);
    for (const char* skin : {"blue", "red"}) {
        ASSERT_TRUE(create_skin(session, skin));
        ASSERT_TRUE(store_skin_file(session, skin, "index.html", text_bytes("<html><body>one</body></html>")));
    }
    StreamClient blue(server, "/blue/?live-reload");
    // In an event stream, retry sets how many milliseconds a browser waits before it reconnects.
    // This text comes after the headers, so the two checks below find the status line and content
    // type already in received().
    ASSERT_TRUE(blue.read_until("retry: 1000\n\n")) << blue.received();
    EXPECT_TRUE(blue.received().starts_with("HTTP/1.1 200 OK\r\n")) << blue.received();
    EXPECT_NE(blue.received().find("Content-Type: text/event-stream\r\n"), std::string::npos) << blue.received();
    // The stream is open once its head is in: red's clear comes first, and
    // would show before blue's if it reached this stream.
    ASSERT_TRUE(clear_skin_cache(session, "red"));
    ASSERT_TRUE(clear_skin_cache(session, "blue"));
    ASSERT_TRUE(blue.read_until("event: reload\ndata: blue\n\n")) << blue.received();
    EXPECT_EQ(blue.received().find("data: red"), std::string::npos) << blue.received();
    ASSERT_TRUE(clear_skin_cache(session, "blue"));
    const std::size_t first = blue.received().find("event: reload");
    // Waiting for one event would succeed at once on the first, as read_until searches from the
    // start. So the text awaited is all that came since the first event with one more event after
    // it, which only a second reload can complete.
    ASSERT_TRUE(blue.read_until(blue.received().substr(first) + "event: reload\ndata: blue\n\n")) << blue.received();
}

// The result is false only when no reply came at all; a 404 still counts as a result, so callers
// assert it first and then look at the status.
httplib::Result fetch(const DevServer& server, const std::string& path) {
    httplib::Client client(server.host(), server.http_port());
    return client.Get(path);
}

TEST(PreviewLiveReload, PagesCarryTheScriptUnlessItIsTurnedOff) {
    const std::string page = "<html><body>look</body></html>";
    for (const bool live : {true, false}) {
        SCOPED_TRACE(live ? "live reload" : "--no-live-reload");
        DevServer server = live ? preview_server() : preview_server({"--no-live-reload"});
        Session session = test::open_session(server);
        ASSERT_TRUE(create_skin(session, "blue"));
        ASSERT_TRUE(store_skin_file(session, "blue", "index.html", text_bytes(page)));
        // The stylesheet consists of the very tag the script is put in front of, so an unchanged
        // body shows that the content alone does not bring the script in.
        ASSERT_TRUE(store_skin_file(session, "blue", "site.css", text_bytes("</body>")));

        auto html = fetch(server, "/blue/index.html");
        ASSERT_TRUE(html);
        // Compares with the mode, so the script must be present in the first run and absent in the
        // second.
        EXPECT_EQ(html->body.find("/blue/?live-reload") != std::string::npos, live) << html->body;
        EXPECT_TRUE(html->body.starts_with("<html><body>look") && html->body.ends_with("</body></html>")) << html->body;
        auto css = fetch(server, "/blue/site.css");
        ASSERT_TRUE(css);
        EXPECT_EQ(css->body, "</body>");  // only HTML pages get the script
        if (!live) {
            // Without live reload the query is no stream: the folder's page.
            auto plain = fetch(server, "/blue/?live-reload");
            ASSERT_TRUE(plain);
            EXPECT_EQ(plain->body, page);
            EXPECT_NE(plain->get_header_value("Content-Type"), "text/event-stream");
        }
    }
}

TEST(PreviewLiveReload, TheStreamOfASkinThatIsNotThereIsNotFound) {
    DevServer server = preview_server();
    StreamClient missing(server, "/nothing/?live-reload");
    ASSERT_TRUE(missing.read_until("\r\n\r\n")) << missing.received();
    EXPECT_TRUE(missing.received().starts_with("HTTP/1.1 404")) << missing.received();
}

TEST(PreviewPages, TheRootListsTheSkinsAndASkinWithoutItsSlashLeadsToItsFolder) {
    DevServer server = preview_server();
    Session session = test::open_session(server);
    // Holds characters with a meaning in HTML, and a space, which a URL cannot hold as it is.
    const std::string hostile = "<b>\"&'x y";
    for (const std::string& skin : {std::string("blue"), hostile}) {
        ASSERT_TRUE(create_skin(session, skin));
        ASSERT_TRUE(store_skin_file(session, skin, "index.html", text_bytes("page")));
    }
    auto list = fetch(server, "/");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->status, 200);
    EXPECT_NE(list->body.find("<a href=\"/blue/\">blue</a>"), std::string::npos) << list->body;
    // The name is written in two ways: percent-encoded in the link, where < is %3C and the space
    // %20, and with entities in the text, where < is &lt; and the space stays.
    EXPECT_NE(list->body.find("<a href=\"/%3Cb%3E%22%26%27x%20y/\">&lt;b&gt;&quot;&amp;&apos;x y</a>"),
              std::string::npos)
        << list->body;

    // Read raw: httplib's client decodes a Location it receives.
    for (const auto& [path, location] : {std::pair<std::string, std::string>{"/blue", "/blue/"},
                                         {"/%3Cb%3E%22%26%27x%20y", "/%3Cb%3E%22%26%27x%20y/"}}) {
        StreamClient moved(server, path);
        ASSERT_TRUE(moved.read_until("\r\n\r\n")) << moved.received();
        EXPECT_TRUE(moved.received().starts_with("HTTP/1.1 301")) << moved.received();
        // The line ends on both sides pin the whole header: the target is the path as requested,
        // still encoded, plus one slash.
        EXPECT_NE(moved.received().find("\r\nLocation: " + location + "\r\n"), std::string::npos) << moved.received();
    }
    auto missing = fetch(server, "/nothing");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
}

}  // namespace
}  // namespace pelter
