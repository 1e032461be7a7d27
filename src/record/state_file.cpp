/*
 * Turns field values into words of a state line and back, and moves whole state files to and from
 * disk. state_field and read_state_field are a round trip: an encoded field holds no blank, so
 * state_words can split a line and each word decodes on its own. Both writers, to an open
 * descriptor or through a temporary file, share write_all.
 */
#include "record/state_file.hpp"

#include "local/local_file.hpp"
#include "pelter/utf8.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelter {
namespace {

namespace fs = std::filesystem;

Error local_error(int number) { return system_error(ErrorKind::LocalFile, number); }

std::optional<int> hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return std::nullopt;
}

std::expected<void, Error> write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        // write may take only part of the text, so the loop sends the rest; a call interrupted by
        // a signal is repeated from the same place.
        const ssize_t wrote = ::write(fd, text.data(), text.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) return std::unexpected(local_error(errno));
        text.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return {};
}

}  // namespace

std::string state_field(std::string_view text) {
    if (text.empty()) return "-";
    if (text == "-") return "%2D";
    constexpr char hex[] = "0123456789ABCDEF";
    std::string escaped;
    for (const char c : text) {
        // Where char is signed, a byte such as 0xC3 is negative and would index hex[] out of
        // range; as unsigned it becomes "%C3".
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == '%') {
            escaped += {'%', hex[byte >> 4], hex[byte & 0xF]};
        } else {
            escaped += c;
        }
    }
    return escaped;
}

std::optional<std::string> read_state_field(std::string_view word) {
    if (word == "-") return std::string();
    std::string text;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (word[i] != '%') {
            text += word[i];
            continue;
        }
        // Both digits must lie inside the word: "%41" passes, as 0 + 2 is below 3, while "%4" is
        // refused.
        if (i + 2 >= word.size()) return std::nullopt;
        const auto high = hex_value(word[i + 1]);
        const auto low = hex_value(word[i + 2]);
        if (!high || !low) return std::nullopt;
        text += static_cast<char>(*high * 16 + *low);
        i += 2;
    }
    return text;
}

std::vector<std::string_view> state_words(std::string_view line) {
    std::vector<std::string_view> words;
    while (!line.empty()) {
        const std::size_t blank = line.find(' ');
        // Two blanks in a row give an empty word; a blank at the end of the line gives none.
        words.push_back(line.substr(0, blank));
        // Going on would loop forever: npos + 1 wraps to 0 and removes nothing.
        if (blank == std::string_view::npos) break;
        line.remove_prefix(blank + 1);
    }
    return words;
}

std::optional<std::uint64_t> state_number(std::string_view word) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    // Digits must fill the word, so "12x" is refused, as is a number too large for 64 bits.
    if (error != std::errc() || end != word.data() + word.size() || word.empty()) return std::nullopt;
    return value;
}

std::expected<void, Error> make_state_folders(const fs::path& folder, std::string_view what) {
    fs::path partial;
    for (const fs::path& component : folder) {
        partial /= component;
        // EEXIST is no failure: a folder already there keeps its mode.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(
                in_step(local_error(errno), std::string(what) + " " + to_utf8_lossy(partial.native())));
    }
    return {};
}

std::expected<std::optional<std::string>, Error> read_state_file(const fs::path& path, std::uint64_t max_bytes) {
    auto text = read_small_file(path, {.max_bytes = max_bytes});
    if (text) return std::optional<std::string>(std::move(*text));
    if (text.error().os_error == ENOENT) return std::optional<std::string>();
    return std::unexpected(std::move(text.error()));
}

std::expected<void, Error> write_state_text(int fd, std::string_view text) { return write_all(fd, text); }

std::expected<void, Error> replace_state_file(const fs::path& path, std::string_view text) {
    // In the same folder, as a rename cannot cross file systems.
    std::string temporary = path.string() + ".tmp-XXXXXX";
    const int fd = ::mkstemp(temporary.data());  // mode 0600
    if (fd < 0) return std::unexpected(local_error(errno));
    auto written = write_all(fd, text);
    // Flushed before the rename, or a crash could leave the new name with incomplete content.
    if (written && ::fsync(fd) != 0) written = std::unexpected(local_error(errno));
    // Closes after a failure too, but keeps the first error.
    if (::close(fd) != 0 && written) written = std::unexpected(local_error(errno));
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0) written = std::unexpected(local_error(errno));
    if (!written) {
        ::unlink(temporary.c_str());
        return std::unexpected(std::move(written.error()));
    }
    // The rename itself reaches the disk with the folder.
    if (const int folder = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return {};
}

}  // namespace pelter
