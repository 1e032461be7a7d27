// The built-in defaults both programs start from, and the help texts show:
// what a setting is when neither an option, the form, a target nor the
// environment gives it.
#pragma once

#include "pelter/dispatcher.hpp"
#include "pelter/session.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelter {

inline constexpr std::string_view DEFAULT_SERVER = "127.0.0.1";
inline constexpr std::uint16_t DEFAULT_PORT = 11024;

// Reconnects of a deploy, pull or verify of the terminal program after a
// broken connection. The window's jobs do not reconnect.
inline constexpr unsigned DEFAULT_RETRIES = 2;

// How long a watched folder must be quiet before a batch goes.
inline constexpr std::chrono::milliseconds DEFAULT_DEBOUNCE{150};

// Requests a transfer keeps in flight at once; the byte bound, and the
// largest message taken from the server (DEFAULT_MAX_REPLY), stay the
// protocol's, included here with it.
inline constexpr std::size_t DEFAULT_IN_FLIGHT = DEFAULT_REQUEST_WINDOW.requests;

// The built-in default user: "postmaster@" + the mail domain chosen at build time.
std::string default_user();

}  // namespace pelter
