// One TCP connection to the server: framing of zero-terminated messages,
// request numbering, reply matching and the login.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace pelter {

// The connection wait, and the socket's time-outs for each receive and each
// send (a zero receive or send time-out means none, as for the socket).
struct Timeouts {
    std::chrono::milliseconds connect{30'000};
    std::chrono::milliseconds receive{20'000};
    std::chrono::milliseconds send{30'000};
};

// Move-only owner of a connected socket; ending it closes the socket.
class Session {
public:
    explicit Session(int fd) noexcept : fd_(fd) {}
    Session(Session&& other) noexcept;
    Session& operator=(Session&& other) noexcept;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    int fd() const noexcept { return fd_; }

    // The id for the next request, as decimal text; raises next_id.
    std::string take_id();

    std::string buffer;        // received bytes not yet handed out as a message
    std::size_t scanned = 0;   // bytes of `buffer` known to hold no zero byte
    std::uint32_t next_id = 1;

private:
    int fd_ = -1;
};

// host: numeric IPv4 (no leading zeros) or bracketed IPv6 with optional %scope.
std::expected<Session, std::string> connect(std::string_view host, std::uint16_t port,
                                            const Timeouts& timeouts = {});
std::expected<void, std::string> login(Session& session, std::string_view user,
                                       std::string_view password);
std::expected<void, std::string> send_message(Session& session, std::string_view message);
std::expected<std::string, std::string> receive_message(Session& session);
// Sends `request` and returns the final reply carrying id="`id`".
std::expected<std::string, std::string> exchange(Session& session, std::string_view request,
                                                 std::string_view id);

}  // namespace pelter
