// Where pelter takes the password from: a file named by --password-file,
// the environment, or a prompt on the terminal with echo turned off. Never
// from the command line, where any user could read it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pelter {

// The first line of the file ("-": standard input), without its line end.
std::expected<std::string, std::string> read_password_file(const std::string& path);

inline constexpr std::string_view PASSWORD_PROMPT = "Password: ";

// Asks on the controlling terminal without echo. Fails when there is none.
std::expected<std::string, std::string> prompt_password(std::string_view prompt = PASSWORD_PROMPT);

// QVS_PASSWORD, taken out of the environment (see process_secrets.hpp); the
// first thing main does, whether or not the password will come from there.
std::optional<std::string> take_environment_password();

// --password-file if given, else the environment's password if not empty,
// else the prompt. An empty password is refused with "password is required".
std::expected<std::string, std::string> obtain_password(const std::optional<std::string>& password_file,
                                                        std::optional<std::string> from_environment,
                                                        std::string_view prompt = PASSWORD_PROMPT);

}  // namespace pelter
