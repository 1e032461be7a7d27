// How pelter asks for a password on the terminal: a prompt with echo turned
// off, and the warnings of the password's sources on standard error. The
// sources themselves and their order are the configuration's
// (config/password_sources.hpp).
#pragma once

#include "config/password_sources.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace pelter {

inline constexpr std::string_view PASSWORD_PROMPT = "Password: ";

// Asks on the controlling terminal without echo. Fails when there is none.
std::expected<std::string, std::string> prompt_password(std::string_view prompt = PASSWORD_PROMPT);

// The terminal's way of asking: prompt_password with `prompt`, warnings on
// standard error.
PasswordAsking terminal_asking(std::string prompt = std::string(PASSWORD_PROMPT));

}  // namespace pelter
