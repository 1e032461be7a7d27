#include "apps/pelter/password.hpp"
#include "apps/pelter/terminal_text.hpp"

#include "pelter/error.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <fmt/format.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace pelter {

namespace {

// The terminal's settings while echo is off, so that a signal can put them back.
int prompt_fd = -1;
struct termios saved_terminal {};

extern "C" void restore_terminal_and_die(int signal_number) {
    ::tcsetattr(prompt_fd, TCSAFLUSH, &saved_terminal);
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

void write_warning(std::string_view warning) {
    const std::string line = terminal_text(warning) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::expected<std::string, std::string> prompt_password(std::string_view prompt) {
    // No terminal to ask on: the error names the other ways.
    constexpr std::string_view no_terminal =
        "password is required: give --password-file FILE, QVS_PASSWORD, a target's password-file or "
        "password-env, or run pelter on a terminal to be asked";
    int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string(no_terminal));
    struct termios original {};
    if (::tcgetattr(fd, &original) != 0) {
        ::close(fd);
        return std::unexpected(std::string(no_terminal));
    }
    prompt_fd = fd;
    saved_terminal = original;
    struct sigaction restore {};
    struct sigaction old_int {};
    struct sigaction old_term {};
    struct sigaction old_hup {};
    restore.sa_handler = restore_terminal_and_die;
    ::sigaction(SIGINT, &restore, &old_int);
    ::sigaction(SIGTERM, &restore, &old_term);
    ::sigaction(SIGHUP, &restore, &old_hup);

    struct termios quiet = original;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    // Echo goes off before the prompt shows, so nothing typed at once is echoed.
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
    ssize_t written = ::write(fd, prompt.data(), prompt.size());
    auto line = read_password_line(fd);
    ::tcsetattr(fd, TCSAFLUSH, &original);
    written += ::write(fd, "\n", 1);
    (void)written;  // a prompt that cannot be shown does not stop the reading

    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);
    ::sigaction(SIGHUP, &old_hup, nullptr);
    ::close(fd);
    prompt_fd = -1;
    if (!line) return std::unexpected(fmt::format("password prompt: {}", os_error_text(line.error())));
    return std::move(*line);
}

PasswordAsking terminal_asking(std::string prompt) {
    return {.prompt = [prompt = std::move(prompt)] { return prompt_password(prompt); }, .warn = write_warning};
}

}  // namespace pelter
