#include "pelter/error.hpp"
#include "pelter/text.hpp"
#include "apps/qvs-devserver/http_preview.hpp"

#include "apps/qvs-devserver/live_reload.hpp"
#include "apps/qvs-devserver/names.hpp"
#include "apps/qvs-devserver/request_log.hpp"

#include <httplib.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace pelter::devserver {
namespace {

using Clock = std::chrono::steady_clock;

// A request head holds a request line and a few headers; browsers send a
// few KiB at most.
constexpr std::size_t MAX_HEAD_BYTES = 32 * 1024;
// Connections still sending their heads. Past this the oldest is cut off, so
// that a crowd of slow clients cannot keep a new one from being heard.
constexpr std::size_t MAX_UNFINISHED_HEADS = 512;
// The preview serves GET only: a request with a bigger body is refused.
constexpr std::size_t MAX_BODY_BYTES = 64 * 1024;
// Browsers keep one live-reload stream open per page shown.
constexpr std::size_t MAX_EVENT_STREAMS = 256;

std::string content_type(std::string_view file) {
    const std::size_t dot = file.rfind('.');
    const std::string_view extension = dot == std::string_view::npos ? "" : file.substr(dot + 1);
    static constexpr std::pair<std::string_view, std::string_view> TYPES[] = {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"json", "application/json"},
        {"txt", "text/plain; charset=utf-8"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"svg", "image/svg+xml"},
        {"ico", "image/x-icon"},
        {"webp", "image/webp"},
        {"woff2", "font/woff2"},
    };
    for (const auto& [known, type] : TYPES)
        if (extension == known) return std::string(type);
    return "application/octet-stream";
}

// GET /: the skins, each a link to its own folder.
void serve_skin_list(Server& server, httplib::Response& response) {
    auto skins = list_skin_names(server.store);
    if (!skins) {
        response.status = 500;
        response.set_content("cannot list the skins\n", "text/plain");
        return;
    }
    std::string page =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Skins</title></head><body>\n"
        "<h1>Skins</h1>\n<ul>\n";
    for (const std::string& skin : *skins)
        page += "<li><a href=\"/" + url_component(skin) + "/\">" + xml_escape(skin) + "</a></li>\n";
    page += "</ul>\n</body></html>\n";
    response.set_content(page, "text/html; charset=utf-8");
}

void serve_file(Server& server, bool live_reload, const httplib::Request& request, httplib::Response& response) {
    std::string_view path = request.path;
    if (path.starts_with('/')) path.remove_prefix(1);
    if (path.empty()) return serve_skin_list(server, response);
    const std::size_t slash = path.find('/');
    const std::string skin(path.substr(0, slash));
    std::string file = slash == std::string_view::npos ? "" : std::string(path.substr(slash + 1));
    if (file.empty() || file.ends_with('/')) file += "index.html";
    if (!check_single_name(skin, "skin name") || !split_file_name(file)) {
        response.status = 400;
        response.set_content("bad name\n", "text/plain");
        return;
    }
    const bool known = has_skin(server.store, skin);
    if (known && slash == std::string_view::npos) {
        // /SKIN is its folder: relative links of its pages resolve below /SKIN/.
        response.set_redirect("/" + url_component(skin) + "/", 301);
        return;
    }
    const auto content = known ? cached_skin_file(server.cache, server.store, skin, file) : nullptr;
    if (!content) {
        response.status = 404;
        response.set_content("not found\n", "text/plain");
        return;
    }
    const std::string type = content_type(file);
    if (live_reload && type.starts_with("text/html")) {
        const std::string_view page(reinterpret_cast<const char*>(content->data()), content->size());
        response.set_content(with_live_reload(page, skin), type);
        return;
    }
    response.set_content(reinterpret_cast<const char*>(content->data()), content->size(), type);
}

struct IpAndPort {
    std::string ip;
    int port = 0;
    bool ipv6 = false;
};

IpAndPort ip_and_port(const sockaddr_storage& address) {
    char host[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
        return {host, ntohs(v6.sin6_port), true};
    }
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    return {host, ntohs(v4.sin_port), false};
}

std::string address_of(const sockaddr_storage& address) {
    const IpAndPort peer = ip_and_port(address);
    const std::string port = std::to_string(peer.port);
    return peer.ipv6 ? "[" + peer.ip + "]:" + port : peer.ip + ":" + port;
}

// Waits until `fd` is ready for `events`, at most until `deadline`.
bool wait_until(int fd, short events, Clock::time_point deadline) {
    while (true) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd waiting{fd, events, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(left));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// A connection whose request head has been read whole: httplib reads the
// head again from memory, and everything else on the socket (a body, the
// answer) must be done by one deadline, so that a client reading or writing
// slowly holds a worker for a bounded time only.
class ReadRequest final : public httplib::Stream {
public:
    ReadRequest(int fd, std::string head, Clock::time_point deadline)
        : fd_(fd), head_(std::move(head)), deadline_(deadline) {}

    bool is_readable() const override { return unread() > 0 || wait_until(fd_, POLLIN, deadline_); }
    bool is_writable() const override { return wait_until(fd_, POLLOUT, deadline_); }

    ssize_t read(char* ptr, size_t size) override {
        if (const std::size_t left = unread(); left > 0) {
            const std::size_t n = std::min(left, size);
            head_.copy(ptr, n, offset_);
            offset_ += n;
            return static_cast<ssize_t>(n);
        }
        while (wait_until(fd_, POLLIN, deadline_)) {
            const ssize_t n = ::recv(fd_, ptr, size, 0);
            if (n >= 0 || (errno != EAGAIN && errno != EINTR)) return n;
        }
        return -1;
    }

    ssize_t write(const char* ptr, size_t size) override {
        std::size_t done = 0;
        while (done < size) {
            if (!wait_until(fd_, POLLOUT, deadline_)) return -1;
            const ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) return -1;
            done += static_cast<std::size_t>(n);
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { name(::getpeername, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { name(::getsockname, ip, port); }
    socket_t socket() const override { return fd_; }

private:
    std::size_t unread() const { return head_.size() - offset_; }

    void name(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (get(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
        IpAndPort found = ip_and_port(address);
        ip = std::move(found.ip);
        port = found.port;
    }

    int fd_;
    std::string head_;
    std::size_t offset_ = 0;
    Clock::time_point deadline_;
};

// httplib's request handling, fed with requests whose heads are complete.
class PreviewServer final : public httplib::Server {
public:
    void answer(httplib::Stream& stream) {
        bool closed = false;
        process_request(stream, true, closed, nullptr);  // one request per connection
    }
};

struct Preview {
    int listener = -1;
    std::chrono::seconds timeout;
    Server& server;
    std::unique_ptr<EventStreams> streams;  // none without live reload
    PreviewServer http;
    httplib::ThreadPool workers{CPPHTTPLIB_THREAD_POOL_COUNT};
};

// A connection whose request head has not all arrived yet.
struct Unfinished {
    int fd = -1;
    std::string peer;
    std::string head;
    Clock::time_point deadline;
};

void cut_off(Unfinished& connection, std::string_view status, std::string_view why) {
    const std::string answer = "HTTP/1.1 " + std::string(status) + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    ::send(connection.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);  // best effort
    ::close(connection.fd);
    connection.fd = -1;
    log_line("[http] " + connection.peer + " closed: " + std::string(why));
}

// A request for a skin's event stream goes to the streams, which keep it
// open; true when it was one.
bool hand_over_stream(Preview& preview, Unfinished& connection) {
    if (!preview.streams) return false;
    std::optional<std::string> skin = live_reload_request(connection.head);
    if (!skin) return false;
    if (!check_single_name(*skin, "skin name") || !has_skin(preview.server.store, *skin)) {
        cut_off(connection, "404 Not Found", "no such skin for live reload");
        return true;
    }
    log_line("[http] GET /" + url_component(*skin) + "/?live-reload (event stream)");
    preview.streams->add(connection.fd, std::move(*skin));
    connection.fd = -1;
    return true;
}

void hand_over(Preview& preview, Unfinished& connection) {
    if (hand_over_stream(preview, connection)) return;
    const Clock::time_point deadline = Clock::now() + preview.timeout;  // the worker's own time
    preview.workers.enqueue([&preview, fd = connection.fd, head = std::move(connection.head), deadline]() mutable {
        ReadRequest request(fd, std::move(head), deadline);
        preview.http.answer(request);
        ::close(fd);
    });
    connection.fd = -1;
}

// Reads what has arrived; hands the connection over once its head is whole.
void read_more(Preview& preview, Unfinished& connection) {
    char buffer[4096];
    const ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {  // the client gave up
        ::close(connection.fd);
        connection.fd = -1;
        return;
    }
    const std::size_t searched = connection.head.size() < 3 ? 0 : connection.head.size() - 3;
    connection.head.append(buffer, static_cast<std::size_t>(n));
    const std::size_t end = connection.head.find("\r\n\r\n", searched);
    if (end != std::string::npos && end + 4 <= MAX_HEAD_BYTES) hand_over(preview, connection);
    else if (connection.head.size() >= MAX_HEAD_BYTES)
        cut_off(connection, "431 Request Header Fields Too Large", "request head too large");
}

// Accepts what is waiting; false when out of descriptors.
bool accept_more(Preview& preview, std::vector<Unfinished>& unfinished) {
    while (true) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(preview.listener, reinterpret_cast<sockaddr*>(&peer), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE) return false;
            return true;  // EAGAIN: nothing more waiting
        }
        if (unfinished.size() >= MAX_UNFINISHED_HEADS) {
            cut_off(unfinished.front(), "503 Service Unavailable", "too many unfinished requests");
            unfinished.erase(unfinished.begin());
        }
        unfinished.push_back({fd, address_of(peer), {}, Clock::now() + preview.timeout});
    }
}

// One thread reads every request head, each of which must be whole within
// the time-out from its connection's start however its bytes trickle in,
// and hands complete requests to the workers: a slow client never holds a
// worker while it sends its head, and a crowd of them cannot shut others out.
[[noreturn]] void read_heads(Preview& preview) {
    std::vector<Unfinished> unfinished;  // in order of arrival, so also of deadline
    std::vector<pollfd> waiting;
    Clock::time_point accept_again{};
    while (true) {
        const bool accepting = Clock::now() >= accept_again;
        waiting.clear();
        waiting.push_back({accepting ? preview.listener : -1, POLLIN, 0});
        for (const Unfinished& connection : unfinished) waiting.push_back({connection.fd, POLLIN, 0});
        Clock::time_point wake = unfinished.empty() ? Clock::time_point::max() : unfinished.front().deadline;
        if (!accepting) wake = std::min(wake, accept_again);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
        const int timeout = wake == Clock::time_point::max() ? -1 : static_cast<int>(std::clamp<long>(left, 0, 60'000));
        if (::poll(waiting.data(), waiting.size(), timeout) < 0 && errno != EINTR) continue;

        for (std::size_t i = 0; i < unfinished.size(); ++i)
            if (waiting[i + 1].revents) read_more(preview, unfinished[i]);
        const Clock::time_point now = Clock::now();
        for (Unfinished& connection : unfinished)
            if (connection.fd >= 0 && connection.deadline <= now)
                cut_off(connection, "408 Request Timeout",
                        "request head not complete within " + std::to_string(preview.timeout.count()) + " s");
        std::erase_if(unfinished, [](const Unfinished& connection) { return connection.fd < 0; });
        if (waiting[0].revents && !accept_more(preview, unfinished)) {
            // Out of descriptors: make room by the oldest, or wait for some to close.
            if (!unfinished.empty()) {
                cut_off(unfinished.front(), "503 Service Unavailable", "out of file descriptors");
                unfinished.erase(unfinished.begin());
            } else {
                accept_again = now + std::chrono::milliseconds(100);
            }
        }
    }
}

}  // namespace

std::expected<std::uint16_t, std::string> start_http_preview(Server& server, const ListenAddress& address) {
    auto listener = open_listener(address);
    if (!listener) return std::unexpected("http preview: " + listener.error());
    if (::fcntl(listener->fd, F_SETFL, ::fcntl(listener->fd, F_GETFL) | O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(listener->fd);
        return std::unexpected("http preview: " + os_error_text(error));
    }
    // Lives until the process ends, as the threads serving it do.
    auto* preview = new Preview{listener->fd, server.options.http_timeout, server, nullptr, {}};
    const bool live_reload = server.options.live_reload;
    if (live_reload) {
        preview->streams = EventStreams::start(MAX_EVENT_STREAMS);
        if (!preview->streams) return std::unexpected("http preview: live reload: " + os_error_text(errno));
        server.cache.cleared = [streams = preview->streams.get()](std::string_view skin) { streams->cleared(skin); };
    }
    preview->http.set_payload_max_length(MAX_BODY_BYTES);
    preview->http.Get(R"(/.*)", [&server, live_reload](const httplib::Request& request, httplib::Response& response) {
        serve_file(server, live_reload, request, response);
    });
    preview->http.set_logger([](const httplib::Request& request, const httplib::Response& response) {
        log_line("[http] " + request.method + " " + request.path + " " + std::to_string(response.status));
    });
    std::thread([preview] { read_heads(*preview); }).detach();
    return listener->bound.port;
}

}  // namespace pelter::devserver
