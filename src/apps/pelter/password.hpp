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
// A regular file that group or others may read gets a warning on standard
// error, as ssh gives for a key file: the password is as safe as the file.
std::expected<std::string, std::string> read_password_file(const std::string& path);

// An error naming `what` ("the password from QVS_PASSWORD", "the user") when
// `text` holds a control character: NUL, a line end or another C0 character,
// DEL, or a C1 character. Such a character cannot travel in the login (the
// XML of the protocol has no way to send it), and a server that reads up to
// a NUL would check only a part of the password.
std::optional<std::string> refuse_control_characters(std::string_view text, std::string_view what);

inline constexpr std::string_view PASSWORD_PROMPT = "Password: ";

// Asks on the controlling terminal without echo. Fails when there is none.
std::expected<std::string, std::string> prompt_password(std::string_view prompt = PASSWORD_PROMPT);

// QVS_PASSWORD, taken out of the environment (see process_secrets.hpp); the
// first thing main does, whether or not the password will come from there.
std::optional<std::string> take_environment_password();

// --password-file if given, else the environment's password if not empty,
// else the prompt. An empty password is refused with "password is required",
// and one with a control character (see refuse_control_characters).
std::expected<std::string, std::string> obtain_password(const std::optional<std::string>& password_file,
                                                        std::optional<std::string> from_environment,
                                                        std::string_view prompt = PASSWORD_PROMPT);

}  // namespace pelter
