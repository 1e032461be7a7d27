/*
 * Obtains a password from a file, standard input or the terminal, and settles which of the sources
 * counts. Files and the terminal share one line reader. The prompt switches echo off and, while it
 * does so, keeps the terminal's state in file-level variables for a signal handler, so only one
 * prompt may run at a time. An empty password is let through by the readers and refused in
 * obtain_password.
 */
#include "password.hpp"
#include "process_secrets.hpp"

#include "pelter/error.hpp"
#include "pelter/utf8.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace pelter {

namespace {

// Reading stops at this size, so input without a line end, such as an endless device, cannot fill
// the memory.
constexpr std::size_t MAX_PASSWORD_BYTES = 64 * 1024;

// Reads one line from fd; stops at "\n" or the end. The line end is not kept.
std::expected<std::string, int> read_line(int fd) {
    std::string line;
    char c = 0;
    while (line.size() < MAX_PASSWORD_BYTES) {
        // One byte at a time, so that nothing after the line end is consumed; on standard input
        // the rest stays there for another reader.
        ssize_t got = ::read(fd, &c, 1);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (got == 0 || c == '\n') break;
        line.push_back(c);
    }
    // For files with Windows line ends: "abc\r\n" gives "abc". Just one such character is removed.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// The terminal's settings while echo is off, so that a signal can put them back.
int prompt_fd = -1;
// A signal handler takes no arguments of ours, so it finds the state here. Both variables are set
// before the handlers are installed, and prompt_fd is reset only after the old handlers are back.
struct termios saved_terminal {};

// The default action is restored and the signal raised again, so the parent sees a process ended
// by that signal. The signal is blocked while its handler runs, so it takes effect when the
// handler returns.
extern "C" void restore_terminal_and_die(int signal_number) {
    ::tcsetattr(prompt_fd, TCSAFLUSH, &saved_terminal);
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

std::expected<std::string, std::string> not_empty(std::string password) {
    if (password.empty()) return std::unexpected(std::string("password is required"));
    return password;
}

}  // namespace

std::expected<std::string, std::string> read_password_file(const std::string& path) {
    bool from_stdin = path == "-";
    int fd = from_stdin ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(fmt::format("password file {}: {}", path, os_error_text(errno)));
    auto line = read_line(fd);
    // Standard input was not opened here and is left open. The read's error code is already held
    // in line, so closing cannot overwrite it.
    if (!from_stdin) ::close(fd);
    if (!line) return std::unexpected(fmt::format("password file {}: {}", path, os_error_text(line.error())));
    return std::move(*line);
}

std::expected<std::string, std::string> prompt_password(std::string_view prompt) {
    // The terminal is opened by name, so the prompt works even when standard input and output are
    // redirected.
    int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string("password is required"));
    struct termios original {};
    if (::tcgetattr(fd, &original) != 0) {
        ::close(fd);
        return std::unexpected(std::string("password is required"));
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
    // ECHONL is cleared too, as it would echo the line end even with ECHO off. The line break
    // after the password is therefore written by hand below.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    // Echo goes off before the prompt shows, so nothing typed at once is echoed.
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
    ssize_t written = ::write(fd, prompt.data(), prompt.size());
    auto line = read_line(fd);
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

std::optional<std::string> take_environment_password() { return take_environment_text("QVS_PASSWORD"); }

std::expected<std::string, std::string> obtain_password(const std::optional<std::string>& password_file,
                                                        std::optional<std::string> from_environment,
                                                        std::string_view prompt) {
    // A named file is final: if it cannot be read or is empty, that is the error, and neither the
    // environment nor the prompt is tried.
    if (password_file) {
        auto password = read_password_file(*password_file);
        if (!password) return password;
        return not_empty(std::move(*password));
    }
    if (from_environment && !from_environment->empty()) return std::move(*from_environment);
    auto password = prompt_password(prompt);
    if (!password) return password;
    return not_empty(std::move(*password));
}

}  // namespace pelter
