// Runs the real qvs-devserver binary for a test: port 0, a temporary data
// directory, one account whose password reaches the server through a file.
#pragma once

#include "error_values.hpp"
#include "pelter/session.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace pelter::test {

struct DevServerOptions {
    std::string user = "admin@example.com";
    std::string password = "test-secret";
    std::vector<std::string> domains;
    bool chatter = false;
    bool http = false;                                                        // start the HTTP preview on a free port
    std::vector<std::pair<std::string, std::filesystem::path>> import_skins;  // NAME, DIR
    std::vector<std::string> extra_args;
};

class DevServer {  // move-only
public:
    // Throws std::runtime_error (which fails the test) when the server does not come up.
    static DevServer start(DevServerOptions options = {});

    DevServer(DevServer&& other) noexcept;
    DevServer& operator=(DevServer&& other) noexcept;
    DevServer(const DevServer&) = delete;
    DevServer& operator=(const DevServer&) = delete;
    ~DevServer();  // stops the process, removes the temporary directory

    const std::string& host() const { return host_; }  // "127.0.0.1"
    std::uint16_t port() const { return port_; }
    std::uint16_t http_port() const { return http_port_; }  // 0 without http
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    const std::filesystem::path& data_dir() const { return data_dir_; }
    pid_t pid() const { return pid_; }

    // The server's standard error so far: one line per request.
    std::string log_text() const;
    // How often `text` occurs in it so far.
    std::size_t log_count(std::string_view text) const;

    void stop();  // SIGTERM, wait; idempotent
    // After stop(): the server again, as a new process on the same port and
    // data folder, as an operator's restart would bring it back.
    void restart();

private:
    DevServer() = default;
    void release() noexcept;

    std::string host_ = "127.0.0.1";
    std::uint16_t port_ = 0;
    std::uint16_t http_port_ = 0;
    std::string user_;
    std::string password_;
    std::filesystem::path temp_dir_;
    std::filesystem::path data_dir_;
    std::filesystem::path log_path_;
    std::vector<std::string> args_;  // as started, port 0 replaced by the bound one
    pid_t pid_ = -1;
};

// A session connected to `server` and logged in with its account; throws
// std::runtime_error on failure.
Session open_session(const DevServer& server);

// The next message on `session` that is a final response, skipping up to ten
// others (chatter); "receive failed: ..." or "no response" otherwise.
std::string next_response(Session& session);

// The sample skin in the source tree: samples/skins/quorl-blue.
std::filesystem::path sample_skin_dir();

}  // namespace pelter::test
