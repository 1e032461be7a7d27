// The command line of qvs-devserver.
#pragma once

#include "apps/qvs-devserver/faults.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelter::devserver {

inline constexpr std::uint64_t DEFAULT_MAX_MESSAGE_BYTES = 512ull << 20;
inline constexpr int DEFAULT_IDLE_TIMEOUT_SECONDS = 300;
inline constexpr int DEFAULT_MAX_CONNECTIONS = 64;
// Half of the connections: one host cannot take them all, and twenty or so
// parallel jobs of one machine still fit.
inline constexpr int DEFAULT_MAX_CONNECTIONS_PER_ADDRESS = 32;
inline constexpr int DEFAULT_HTTP_TIMEOUT_SECONDS = 20;
// Before a login succeeds a client has sent only the opening and the login,
// both small; a user name or password of a few thousand characters still fits.
inline constexpr std::uint64_t DEFAULT_MAX_LOGIN_MESSAGE_BYTES = 16ull << 10;
// Received bytes all connections together hold before handling them: one
// store of the largest message still fits at the defaults.
inline constexpr std::uint64_t DEFAULT_MAX_BUFFERED_BYTES = 1ull << 30;
inline constexpr int DEFAULT_LOGIN_TIMEOUT_SECONDS = 10;

struct ServerOptions {
    std::string listen = "127.0.0.1:11024";
    std::optional<std::string> http;
    bool live_reload = true;  // --no-live-reload turns it off
    // Both or neither: TLS on the listener.
    std::optional<std::filesystem::path> tls_cert;
    std::optional<std::filesystem::path> tls_key;
    std::chrono::seconds http_timeout{DEFAULT_HTTP_TIMEOUT_SECONDS};
    std::filesystem::path data;
    std::optional<std::string> account;
    std::optional<std::filesystem::path> password_file;
    std::string password_env = "QVS_DEVSERVER_PASSWORD";
    std::optional<std::filesystem::path> accounts_file;
    std::vector<std::string> domains;
    std::vector<std::pair<std::string, std::filesystem::path>> import_skins;
    bool chatter = false;
    bool durable = false;
    std::uint64_t max_message_bytes = DEFAULT_MAX_MESSAGE_BYTES;
    std::uint64_t max_login_message_bytes = DEFAULT_MAX_LOGIN_MESSAGE_BYTES;
    std::uint64_t max_buffered_bytes = DEFAULT_MAX_BUFFERED_BYTES;
    std::chrono::seconds idle_timeout{DEFAULT_IDLE_TIMEOUT_SECONDS};
    std::chrono::seconds login_timeout{DEFAULT_LOGIN_TIMEOUT_SECONDS};
    int max_connections = DEFAULT_MAX_CONNECTIONS;
    int max_connections_per_address = DEFAULT_MAX_CONNECTIONS_PER_ADDRESS;
    std::vector<Fault> faults;
    bool help = false;
    bool version = false;
};

std::expected<ServerOptions, std::string> parse_options(const std::vector<std::string>& args);
std::string help_text();

}  // namespace pelter::devserver
