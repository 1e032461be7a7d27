// What the fault tests share: a development server told to commit faults,
// job settings with short time-outs, the errors the client meets, and
// running a job to its end.
#pragma once

#include "support/devserver.hpp"
#include "support/error_values.hpp"
#include "jobs/job_test_support.hpp"
#include "engine/browse_jobs.hpp"
#include "engine/defaults_jobs.hpp"
#include "engine/deploy_job.hpp"
#include "engine/events.hpp"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pelter::test {

using namespace std::chrono_literals;

// Short enough that a silent server costs a test a second per wait, long
// enough for a sanitizer build on a busy machine to answer a small request.
inline constexpr Timeouts SHORT_TIMEOUTS{.connect = 5'000ms, .receive = 1'000ms, .send = 5'000ms};

// The receive time-out of SHORT_TIMEOUTS.
inline const Error TIMED_OUT = make_error(ErrorKind::Transport, "timed out after 1 s", "read");
inline const Error CLOSED = make_error(ErrorKind::Transport, "connection closed");
// The garbage fault's first byte, a lone continuation byte.
inline const Error NOT_UTF8 = make_error(ErrorKind::BadReply, "invalid utf-8 sequence of 1 bytes from index 0", "utf8");
inline const Error REFUSED = make_error(ErrorKind::Refused, "file refused", "server error");

// A connection broken by the peer, as one of the calls sees it: the read that
// gets the end of the stream or a reset, or a write after it.
inline bool is_transport_error(const Error& error) {
    if (error.kind != ErrorKind::Transport) return false;
    if (error == CLOSED) return true;
    return (error.context == "read" && error.os_error == ECONNRESET) ||
           (error.context == "write" && (error.os_error == EPIPE || error.os_error == ECONNRESET));
}

// The same, as the text a log line shows.
inline bool is_transport_error_text(std::string_view text) {
    return text == error_text(CLOSED) || text == "read: " + os_error_text(ECONNRESET) ||
           text == "write: " + os_error_text(EPIPE) || text == "write: " + os_error_text(ECONNRESET);
}

// A test of an error: which errors a case accepts.
using Match = std::function<bool(const Error&)>;

inline Match is(const Error& expected) {
    return [expected](const Error& error) { return error == expected; };
}

inline std::string read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A server with the sample skin, two domains and the given faults.
inline DevServer start_faulty_server(const std::vector<std::string>& faults) {
    DevServerOptions options;
    options.domains = {"a.example", "b.example"};
    options.import_skins = {{"quorl-blue", sample_skin_dir()}};
    for (const std::string& fault : faults) options.extra_args.insert(options.extra_args.end(), {"--fault", fault});
    return DevServer::start(options);
}

inline JobRequest settings_for(const DevServer& server, std::string skin_name, std::string source_dir = {}) {
    return JobRequest{
        .skin_name = std::move(skin_name),
        .source_dir = std::move(source_dir),
        .server = server.host(),
        .user = server.user(),
        .password = server.password(),
        .port = server.port(),
        .timeouts = SHORT_TIMEOUTS,
    };
}

// Runs `body(sender)` on a thread of its own and gives every event it sent.
template <class Event, class Body>
std::vector<Event> run_job(Body body) {
    auto [sender, receiver] = make_channel<Event>();
    std::thread worker([body = std::move(body), sender = std::move(sender)]() mutable { body(std::move(sender)); });
    std::vector<Event> events = receive_all(receiver);
    worker.join();
    return events;
}

}  // namespace pelter::test
