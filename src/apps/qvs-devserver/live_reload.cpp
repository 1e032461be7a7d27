/*
 * Puts a reload script into HTML pages and serves the event streams that script opens.
 * live_reload_request reads the skin out of a request head; add queues a connection and cleared
 * queues a skin name, both under one mutex, and each then writes to an eventfd. One thread polls
 * that eventfd and the open connections, takes over what is queued, and does the sending and
 * closing. The list of open streams belongs to that thread alone and needs no lock.
 */
#include "apps/qvs-devserver/live_reload.hpp"

#include "apps/qvs-devserver/request_log.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace pelter::devserver {
namespace {

using Clock = std::chrono::steady_clock;

// Often enough that a proxy or a browser does not time the stream out, and
// that a browser that went away without a word is noticed.
constexpr auto KEEP_ALIVE = std::chrono::seconds(15);

// Without a Content-Length the body lasts until the connection closes. The retry field makes
// EventSource wait 1000 ms before reconnecting.
constexpr std::string_view STREAM_HEAD =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/event-stream\r\n"
    "Cache-Control: no-store\r\n"
    "Connection: close\r\n"
    "\r\n"
    "retry: 1000\n\n";
constexpr std::string_view KEEP_ALIVE_LINE = ": keep-alive\n\n";

// Walks backwards from the last place the tag fits. Only the page's bytes are lowered, so `tag`
// must be given in lower case. With a page of 10 bytes and a tag of 7, `at` starts at 4 and
// offsets 3 to 0 are tried.
std::size_t find_last_tag(std::string_view page, std::string_view tag) {
    if (page.size() < tag.size()) return std::string_view::npos;
    for (std::size_t at = page.size() - tag.size() + 1; at-- > 0;) {
        const bool same = std::equal(tag.begin(), tag.end(), page.begin() + static_cast<std::ptrdiff_t>(at),
                                     [](char a, char b) { return std::tolower(static_cast<unsigned char>(b)) == a; });
        if (same) return at;
    }
    return std::string_view::npos;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX decoding of a URL path; a stray or broken % makes no name.
std::optional<std::string> percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hex_digit(text[i + 1]);
        const int low = hex_digit(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

// The data names the skin, as its URL spells it.
std::string reload_event(std::string_view skin) { return "event: reload\ndata: " + url_component(skin) + "\n\n"; }

// Does not block, since one slow browser would hold up the thread that serves them all.
// MSG_NOSIGNAL makes a vanished peer a failed send instead of a SIGPIPE. After false, part of the
// bytes may be out, so callers close the connection.
bool send_all_now(int fd, std::string_view bytes) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // An event that does not fit whole into the socket's buffer means a
    // browser that does not read: it is let go, and reconnects if alive.
    return sent == static_cast<ssize_t>(bytes.size());
}

// An fd of -1 marks a stream that is closed but not yet erased from the list.
struct Stream {
    int fd = -1;
    std::string skin;
};

class StreamThread final : public EventStreams {
public:
    explicit StreamThread(std::size_t max_streams) : max_streams_(max_streams) {
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }

    bool started() const { return wake_ >= 0; }

    void add(int fd, std::string skin) override {
        {
            std::lock_guard lock(mutex_);
            arriving_.push_back({fd, std::move(skin)});
        }
        wake();
    }

    void cleared(std::string_view skin) override {
        {
            std::lock_guard lock(mutex_);
            // A set, so several clears of one skin before the thread wakes become one reload.
            cleared_.emplace(skin);
        }
        wake();
    }

    [[noreturn]] void run() {
        std::vector<pollfd> waiting;
        Clock::time_point next_keep_alive = Clock::now() + KEEP_ALIVE;
        while (true) {
            // Slot 0 is the eventfd, and streams_[i] sits in slot i + 1. The pairing must hold
            // until the revents are read, so streams are added and erased only further down.
            waiting.assign(1, {wake_, POLLIN, 0});
            for (const Stream& stream : streams_) waiting.push_back({stream.fd, POLLIN, 0});
            // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and spin until
            // the deadline. A negative rest is raised to 0 below, because poll takes it as waiting
            // without end.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_keep_alive - Clock::now()).count();
            if (::poll(waiting.data(), waiting.size(), static_cast<int>(std::max<long>(left, 0))) < 0 && errno != EINTR)
                continue;
            for (std::size_t i = 0; i < streams_.size(); ++i)
                if (waiting[i + 1].revents != 0) read_or_close(streams_[i]);
            if (waiting[0].revents != 0) take_news();
            if (Clock::now() >= next_keep_alive) {
                // A stream closed earlier in this round is still listed with fd -1: its send fails
                // and close_stream returns at once.
                for (Stream& stream : streams_)
                    if (!send_all_now(stream.fd, KEEP_ALIVE_LINE)) close_stream(stream);
                next_keep_alive = Clock::now() + KEEP_ALIVE;
            }
            std::erase_if(streams_, [](const Stream& stream) { return stream.fd < 0; });
        }
    }

private:
    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);  // full counter: awake anyway
    }

    // A browser sends nothing on an event stream: bytes are dropped, the end
    // of the connection closes the stream.
    void read_or_close(Stream& stream) {
        char buffer[512];
        const ssize_t n = ::recv(stream.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) close_stream(stream);
    }

    void close_stream(Stream& stream) {
        if (stream.fd < 0) return;
        ::close(stream.fd);
        stream.fd = -1;
    }

    void take_news() {
        std::uint64_t count = 0;
        // Resets the counter before the queues are taken. In the other order, an item queued
        // between the two steps would have its wake-up swallowed and would lie there until the
        // next one.
        [[maybe_unused]] const ssize_t got = ::read(wake_, &count, sizeof count);
        std::vector<Stream> arriving;
        std::set<std::string, std::less<>> cleared;
        {
            std::lock_guard lock(mutex_);
            // Swapped out so that the sends below run without the lock, and add and cleared do not
            // wait for them.
            arriving.swap(arriving_);
            cleared.swap(cleared_);
        }
        for (Stream& stream : streams_)
            if (stream.fd >= 0 && cleared.contains(stream.skin) && !send_all_now(stream.fd, reload_event(stream.skin)))
                close_stream(stream);
        for (Stream& stream : arriving) open_stream(std::move(stream));
    }

    void open_stream(Stream stream) {
        // Closed streams stay listed until the end of the round, so only those with a live fd
        // count against the limit.
        const std::size_t open = static_cast<std::size_t>(
            std::ranges::count_if(streams_, [](const Stream& s) { return s.fd >= 0; }));
        if (open >= max_streams_) {
            send_all_now(stream.fd,
                         "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
            ::close(stream.fd);
            log_line("[http] live-reload stream of " + stream.skin + " refused: " + std::to_string(max_streams_) +
                     " streams open");
            return;
        }
        if (!send_all_now(stream.fd, STREAM_HEAD)) {
            ::close(stream.fd);
            return;
        }
        streams_.push_back(std::move(stream));
    }

    const std::size_t max_streams_;
    int wake_ = -1;
    std::vector<Stream> streams_;  // the thread's own

    std::mutex mutex_;  // guards the two below
    std::vector<Stream> arriving_;
    std::set<std::string, std::less<>> cleared_;
};

}  // namespace

// Works byte by byte, so one UTF-8 character can become several escapes: "é" is C3 A9 and gives
// %C3%A9. A slash is escaped too, which keeps a skin within one path segment.
std::string url_component(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += HEX[byte >> 4];
            out += HEX[byte & 0x0F];
        }
    }
    return out;
}

std::string with_live_reload(std::string_view page, std::string_view skin) {
    // The last tag is taken because an earlier one may be text inside a script. In
    // "<p>x</p></body>" it is found at 8, and the script goes in after the first 8 bytes.
    std::size_t at = find_last_tag(page, "</body>");
    if (at == std::string_view::npos) at = find_last_tag(page, "</html>");
    if (at == std::string_view::npos) return std::string(page);
    // The URL is percent-encoded: no quote, angle bracket or backslash of a
    // skin name can end the string or the script.
    const std::string script =
        "<script>/* qvs-devserver live reload */new EventSource(\"/" + url_component(skin) +
        "/?live-reload\").addEventListener(\"reload\",function(){location.reload();});</script>\n";
    std::string out;
    out.reserve(page.size() + script.size());
    out.append(page.substr(0, at)).append(script).append(page.substr(at));
    return out;
}

// For "GET /a%20b/?live-reload HTTP/1.1" the target is taken as "a%20b/?live-reload"; cutting the
// suffix leaves "a%20b", returned as "a b". The slash test sees the encoded text, so the caller
// must still check the decoded name.
std::optional<std::string> live_reload_request(std::string_view head) {
    const std::size_t line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    constexpr std::string_view method = "GET /";
    if (!line.starts_with(method)) return std::nullopt;
    const std::size_t target_end = line.find(' ', method.size());
    if (target_end == std::string_view::npos) return std::nullopt;
    const std::string_view target = line.substr(method.size(), target_end - method.size());
    constexpr std::string_view suffix = "/?live-reload";
    if (!target.ends_with(suffix) || target.size() == suffix.size()) return std::nullopt;
    const std::string_view skin = target.substr(0, target.size() - suffix.size());
    if (skin.find('/') != std::string_view::npos) return std::nullopt;
    return percent_decoded(skin);
}

std::unique_ptr<EventStreams> EventStreams::start(std::size_t max_streams) {
    auto streams = std::make_unique<StreamThread>(max_streams);
    if (!streams->started()) return nullptr;
    std::thread([raw = streams.get()] { raw->run(); }).detach();
    return streams;
}

}  // namespace pelter::devserver
