/*
 * Fetches a password from a file, the environment or the operator, and vets it before handing it
 * on. obtain_password settles on one source, and a failure there is returned instead of moving on
 * to the next. Text from a file or standard input is gathered by read_password_line, and each
 * password obtain_password returns has passed through checked. The two read functions return their
 * line unvetted, so a direct caller must expect an empty string or control characters.
 */
#include "config/password_sources.hpp"

#include "config/process_secrets.hpp"
#include "local/local_file.hpp"
#include "pelter/error.hpp"

#include <cerrno>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

namespace pelter {

namespace {

// Bounds both the file that read_password_file opens and the line gathered from a descriptor,
// 65536 bytes each.
constexpr std::size_t MAX_PASSWORD_BYTES = 64 * 1024;

// Hands the password back unchanged when it passes; `source` only shapes the error text, which
// never contains the password.
std::expected<std::string, std::string> checked(std::string password, std::string_view source) {
    if (password.empty()) return std::unexpected(std::string("password is required"));
    if (auto refused = refuse_control_characters(password, "the password from " + std::string(source)))
        return std::unexpected(*refused);
    return password;
}

// Only a regular file has modes that say who may read it; a pipe or
// standard input is the caller's to guard.
void warn_if_readable_by_others(int fd, const std::string& path, const std::function<void(std::string_view)>& warn) {
    // Asking the open descriptor rather than the path ties the mode to the very file that is read
    // next.
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return;
    // One group or other bit is enough, not just read: 0640 and 0601 both warn, 0600 does not.
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) == 0) return;
    warn(fmt::format("warning: password file {} is open to group or others (mode {:04o}): chmod 600 it", path,
                     status.st_mode & 07777));
}

// The code point of the UTF-8 sequence that starts with the two bytes, when
// it is a C1 control (U+0080 to U+009F: 0xC2 0x80 to 0xC2 0x9F).
bool is_c1_control(unsigned char first, unsigned char second) {
    return first == 0xC2 && second >= 0x80 && second <= 0x9F;
}

}  // namespace

std::expected<std::string, std::string> read_password_file(const std::string& path,
                                                           const std::function<void(std::string_view)>& warn) {
    bool from_stdin = path == "-";
    // A regular file, or a pipe such as a shell's <(...); a device or a huge file is refused.
    std::optional<OpenedFile> file;
    if (!from_stdin) {
        auto opened = open_small_file(path, {.max_bytes = MAX_PASSWORD_BYTES, .pipe_allowed = true});
        if (!opened) return std::unexpected(fmt::format("password file {}: {}", path, error_text(opened.error())));
        file.emplace(std::move(*opened));
        warn_if_readable_by_others(file->fd(), path, warn);
    }
    auto line = read_password_line(from_stdin ? STDIN_FILENO : file->fd());
    if (!line) return std::unexpected(fmt::format("password file {}: {}", path, os_error_text(line.error())));
    return std::move(*line);
}

std::expected<std::string, int> read_password_line(int fd) {
    std::string line;
    char c = 0;
    while (line.size() < MAX_PASSWORD_BYTES) {
        // Reading single bytes leaves whatever follows the line end unread, for a later reader of
        // the same descriptor.
        ssize_t got = ::read(fd, &c, 1);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        // End of input closes the line too, so an empty file gives an empty string, not an error.
        if (got == 0 || c == '\n') break;
        line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::optional<std::string> take_environment_password() { return take_environment_text("QVS_PASSWORD"); }

std::optional<std::string> refuse_control_characters(std::string_view text, std::string_view what) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Plain char may be signed; without the cast, bytes of 0x80 and above could be negative
        // and count as below 0x20.
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool control = byte < 0x20 || byte == 0x7F ||
                             (i + 1 < text.size() && is_c1_control(byte, static_cast<unsigned char>(text[i + 1])));
        if (control) return fmt::format("{} holds a control character (such as NUL or a line end): refused", what);
    }
    return std::nullopt;
}

std::expected<std::string, std::string> obtain_password(const std::optional<std::string>& password_file,
                                                        std::optional<std::string> from_environment,
                                                        const PasswordAsking& asking) {
    if (password_file) {
        auto password = read_password_file(*password_file, asking.warn);
        if (!password) return password;
        return checked(std::move(*password), "password file " + *password_file);
    }
    // An empty QVS_PASSWORD leads to the prompt, while an empty password file is an error.
    if (from_environment && !from_environment->empty()) return checked(std::move(*from_environment), "QVS_PASSWORD");
    auto password = asking.prompt();
    if (!password) return password;
    return checked(std::move(*password), "the prompt");
}

}  // namespace pelter
