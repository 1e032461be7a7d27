// A scripted stand-in for the server: a TCP listener on loopback, port 0,
// served by a thread. It reads zero-terminated requests, records them and
// answers each as the test's script says (these bytes, in these pieces, then
// close or stay silent).
#pragma once

#include "pelter/stream.hpp"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pelter::test {

// What the peer does: send each piece with a separate write (a pause between
// pieces, so that they arrive apart), then close if asked to.
struct PeerAnswer {
    std::vector<std::string> pieces;
    bool close = false;
    std::chrono::milliseconds pause{20};
};

// `text` one byte a piece, `pause` apart: a server that trickles.
PeerAnswer trickle(std::string_view text, std::chrono::milliseconds pause);

// One zero-terminated message.
// The loopback address of `family` (AF_INET or AF_INET6) with port 0, and its length.
struct LoopbackAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    std::uint16_t port() const;  // after getsockname filled it in
};
LoopbackAddress loopback_address(int family);

inline std::string msg(std::string_view text) {
    std::string out(text);
    out += '\0';
    return out;
}

// Several messages in one piece (so they arrive in one read).
PeerAnswer messages(std::initializer_list<std::string_view> texts, bool close = false);

// A reply with a final response for request `id`, optionally after a result.
std::string response(std::string_view id, std::string_view error_text = {}, bool with_error = false);
std::string cli_result_message(std::string_view id, std::string_view result);

class ScriptedPeer {
public:
    // Called for request number `index` (0-based, counted per connection).
    using Script = std::function<PeerAnswer(std::size_t index, const std::string& request)>;

    // `receive_buffer`: the size of each connection's receive buffer, when
    // not 0, so that a client writing to a peer that does not read soon finds
    // no room (the system's own buffer may grow to many megabytes).
    explicit ScriptedPeer(Script script, PeerAnswer greeting = {}, int family = AF_INET, int receive_buffer = 0);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    // Answers request i with answers[i]; stays silent after the last one.
    static Script in_order(std::vector<PeerAnswer> answers);
    // Answers every request with an empty final response for its id.
    static Script accept_all();

    bool ok() const { return listener_ >= 0; }
    std::uint16_t port() const { return port_; }
    std::string host() const;
    std::vector<std::string> requests() const;
    std::size_t connections() const;
    // Waits until the client has closed `count` connections.
    bool wait_closed(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5));

private:
    void serve();
    void serve_connection(Stream& stream);
    // False when the peer is being stopped, or the client went away.
    bool send_answer(Stream& stream, const PeerAnswer& answer);

    Script script_;
    PeerAnswer greeting_;
    int family_;
    int listener_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> requests_;
    std::size_t connections_ = 0;
    std::size_t closed_ = 0;
    std::thread thread_;
};

// The id attribute's value of a request ("" when it has none).
std::string request_id(std::string_view request);

}  // namespace pelter::test
