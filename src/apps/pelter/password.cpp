#include "apps/pelter/password.hpp"
#include "local/local_file.hpp"
#include "config/process_secrets.hpp"
#include "apps/pelter/terminal_text.hpp"

#include "pelter/error.hpp"
#include "pelter/utf8.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace pelter {

namespace {

constexpr std::size_t MAX_PASSWORD_BYTES = 64 * 1024;

// Reads one line from fd; stops at "\n" or the end. The line end is not kept.
std::expected<std::string, int> read_line(int fd) {
    std::string line;
    char c = 0;
    while (line.size() < MAX_PASSWORD_BYTES) {
        ssize_t got = ::read(fd, &c, 1);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (got == 0 || c == '\n') break;
        line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// The terminal's settings while echo is off, so that a signal can put them back.
int prompt_fd = -1;
struct termios saved_terminal {};

extern "C" void restore_terminal_and_die(int signal_number) {
    ::tcsetattr(prompt_fd, TCSAFLUSH, &saved_terminal);
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

std::expected<std::string, std::string> checked(std::string password, std::string_view source) {
    if (password.empty()) return std::unexpected(std::string("password is required"));
    if (auto refused = refuse_control_characters(password, "the password from " + std::string(source)))
        return std::unexpected(*refused);
    return password;
}

// Only a regular file has modes that say who may read it; a pipe or
// standard input is the caller's to guard.
void warn_if_readable_by_others(int fd, const std::string& path) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return;
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) == 0) return;
    const std::string line =
        fmt::format("warning: password file {} is open to group or others (mode {:04o}): chmod 600 it\n",
                    terminal_text(path), status.st_mode & 07777);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// The code point of the UTF-8 sequence that starts with the two bytes, when
// it is a C1 control (U+0080 to U+009F: 0xC2 0x80 to 0xC2 0x9F).
bool is_c1_control(unsigned char first, unsigned char second) { return first == 0xC2 && second >= 0x80 && second <= 0x9F; }

}  // namespace

std::expected<std::string, std::string> read_password_file(const std::string& path) {
    bool from_stdin = path == "-";
    // A regular file, or a pipe such as a shell's <(...); a device or a huge file is refused.
    std::optional<OpenedFile> file;
    if (!from_stdin) {
        auto opened = open_small_file(path, {.max_bytes = MAX_PASSWORD_BYTES, .pipe_allowed = true});
        if (!opened) return std::unexpected(fmt::format("password file {}: {}", path, error_text(opened.error())));
        file.emplace(std::move(*opened));
        warn_if_readable_by_others(file->fd(), path);
    }
    auto line = read_line(from_stdin ? STDIN_FILENO : file->fd());
    if (!line) return std::unexpected(fmt::format("password file {}: {}", path, os_error_text(line.error())));
    return std::move(*line);
}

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

std::optional<std::string> refuse_control_characters(std::string_view text, std::string_view what) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool control = byte < 0x20 || byte == 0x7F ||
                             (i + 1 < text.size() && is_c1_control(byte, static_cast<unsigned char>(text[i + 1])));
        if (control) return fmt::format("{} holds a control character (such as NUL or a line end): refused", what);
    }
    return std::nullopt;
}

std::expected<std::string, std::string> obtain_password(const std::optional<std::string>& password_file,
                                                        std::optional<std::string> from_environment,
                                                        std::string_view prompt) {
    if (password_file) {
        auto password = read_password_file(*password_file);
        if (!password) return password;
        return checked(std::move(*password), "password file " + *password_file);
    }
    if (from_environment && !from_environment->empty()) return checked(std::move(*from_environment), "QVS_PASSWORD");
    auto password = prompt_password(prompt);
    if (!password) return password;
    return checked(std::move(*password), "the prompt");
}

}  // namespace pelter
