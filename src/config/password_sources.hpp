// Where a password comes from: a file, a variable the target names, the
// environment's QVS_PASSWORD (taken out of the environment at start-up), or
// the operator, asked by the program in its own way (the terminal's prompt,
// the window's field). Never from the command line, where any user could
// read it.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pelter {

// How the program asks the operator: `prompt` gives the password typed, or
// why none could be asked for; `warn` shows a warning (one line, without
// its line end; text from outside, such as a file name, not yet made safe
// for a terminal).
struct PasswordAsking {
    std::function<std::expected<std::string, std::string>()> prompt;
    std::function<void(std::string_view)> warn;
};

// The first line of the file ("-": standard input), without its line end.
// A regular file that group or others may read gets a warning, as ssh gives
// for a key file: the password is as safe as the file.
std::expected<std::string, std::string> read_password_file(const std::string& path,
                                                           const std::function<void(std::string_view)>& warn);

// One line from `fd`, at most 64 KiB, without its line end ("\n" or
// "\r\n"); the error is the system's errno.
std::expected<std::string, int> read_password_line(int fd);

// An error naming `what` ("the password from QVS_PASSWORD", "the user") when
// `text` holds a control character: NUL, a line end or another C0 character,
// DEL, or a C1 character. Such a character cannot travel in the login (the
// XML of the protocol has no way to send it), and a server that reads up to
// a NUL would check only a part of the password.
std::optional<std::string> refuse_control_characters(std::string_view text, std::string_view what);

// QVS_PASSWORD, taken out of the environment (see process_secrets.hpp); the
// first thing a program does, whether or not the password will come from there.
std::optional<std::string> take_environment_password();

// `password_file` if given, else the environment's password if not empty,
// else the prompt. An empty password is refused with "password is required",
// and one with a control character (see refuse_control_characters).
std::expected<std::string, std::string> obtain_password(const std::optional<std::string>& password_file,
                                                        std::optional<std::string> from_environment,
                                                        const PasswordAsking& asking);

}  // namespace pelter
