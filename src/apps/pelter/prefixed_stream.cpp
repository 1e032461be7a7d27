/*
 * Makes a stdio stream, through fopencookie, whose writes gather in a buffer until a newline
 * completes a line, which then goes to the target behind its prefix. Closing the stream frees the
 * buffer but not the target, which must stay open until then.
 */
#include "apps/pelter/prefixed_stream.hpp"

#include <mutex>
#include <string_view>

#include <sys/types.h>

namespace pelter {

namespace {

std::mutex& line_lock() {
    static std::mutex lock;
    return lock;
}

struct PrefixedLines {
    std::string prefix;  // "NAME: "
    std::FILE* target;
    std::string pending;  // the start of a line whose end has not come yet

    void pass_on(std::string_view line) {
        // Held over both writes and the flush, so prefix and line stay together.
        const std::lock_guard guard(line_lock());
        std::fwrite(prefix.data(), 1, prefix.size(), target);
        std::fwrite(line.data(), 1, line.size(), target);
        std::fflush(target);
    }
};

ssize_t write_lines(void* cookie, const char* data, std::size_t size) {
    auto& lines = *static_cast<PrefixedLines*>(cookie);
    lines.pending.append(data, size);
    std::size_t start = 0;
    // Writing "ab\ncd" passes on "ab\n" and leaves "cd" pending.
    for (std::size_t end; (end = lines.pending.find('\n', start)) != std::string::npos; start = end + 1)
        lines.pass_on(std::string_view(lines.pending).substr(start, end + 1 - start));
    lines.pending.erase(0, start);
    return static_cast<ssize_t>(size);
}

int close_lines(void* cookie) {
    auto* lines = static_cast<PrefixedLines*>(cookie);
    if (!lines->pending.empty()) lines->pass_on(lines->pending + "\n");
    delete lines;
    return 0;
}

}  // namespace

std::FILE* open_prefixed_stream(std::string prefix, std::FILE* target) {
    auto* lines = new PrefixedLines{std::move(prefix) + ": ", target, {}};
    cookie_io_functions_t functions{.read = nullptr, .write = write_lines, .seek = nullptr, .close = close_lines};
    std::FILE* stream = ::fopencookie(lines, "w", functions);
    if (stream == nullptr) {
        // No stream exists whose close could free this.
        delete lines;
        return nullptr;
    }
    std::setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

}  // namespace pelter
