#include "apps/pelter/progress.hpp"

#include "apps/pelter/terminal_text.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <sys/ioctl.h>
#include <unistd.h>

namespace pelter {

namespace {

constexpr std::size_t BAR_CELLS = 20;
constexpr std::string_view ELLIPSIS = "...";

std::size_t terminal_width(std::FILE* stream) {
    struct winsize size {};
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Columns taken by UTF-8 text, one per character (good enough for file names).
std::size_t columns(std::string_view text) {
    return static_cast<std::size_t>(std::ranges::count_if(text, [](char c) { return !is_continuation(c); }));
}

// The last `keep` characters of `text`, for names too long to show whole.
std::string_view tail(std::string_view text, std::size_t keep) {
    std::size_t seen = 0;
    std::size_t at = text.size();
    while (at > 0 && seen < keep) {
        --at;
        if (!is_continuation(text[at])) ++seen;
    }
    return text.substr(at);
}

void write(Progress& progress, std::string_view text) { std::fwrite(text.data(), 1, text.size(), progress.stream); }

void draw_bar(Progress& progress) {
    const BarState& bar = progress.latest;
    // One column spare: writing the last column makes some terminals wrap.
    std::size_t width = terminal_width(progress.stream);
    write(progress, "\r" + render_bar(bar.name, bar.index, bar.total, width > 1 ? width - 1 : width) + "\x1b[K");
    std::fflush(progress.stream);
    progress.bar_shown = true;
    progress.bar_behind = false;
    progress.last_drawn = progress.now();
}

}  // namespace

Progress make_progress(bool quiet) {
    Progress progress;
    progress.terminal = ::isatty(STDERR_FILENO) == 1;
    progress.quiet = quiet;
    return progress;
}

std::string render_bar(std::string_view name, std::uint64_t index, std::uint64_t total, std::size_t width) {
    // The file in transit is not done yet: the bar shows the files before it.
    std::uint64_t done = index > 0 ? index - 1 : 0;
    std::size_t filled = total == 0 ? 0 : static_cast<std::size_t>(std::min(done, total) * BAR_CELLS / total);
    std::string text = fmt::format("[{}{}] {}/{} ", std::string(filled, '#'), std::string(BAR_CELLS - filled, '.'),
                                   index, total);
    // Escaped before it is cut to fit: a cut can then never leave a raw control.
    std::string shown = terminal_text(name);
    std::size_t room = width > columns(text) ? width - columns(text) : 0;
    if (columns(shown) > room) {
        shown = room > ELLIPSIS.size() ? std::string(ELLIPSIS) + std::string(tail(shown, room - ELLIPSIS.size()))
                                       : std::string();
    }
    return text + shown;
}

void progress_line(Progress& progress, std::string_view line) {
    if (progress.quiet) return;
    progress_clear(progress);
    // The lines name skins and files and quote the server's errors.
    write(progress, progress.prefix);
    write(progress, terminal_text(line));
    write(progress, "\n");
    std::fflush(progress.stream);
}

void progress_note(Progress& progress, std::string_view line) {
    progress_clear(progress);
    write(progress, progress.prefix);
    write(progress, line);
    write(progress, "\n");
    std::fflush(progress.stream);
}

void progress_file(Progress& progress, std::string_view name, std::uint64_t index, std::uint64_t total) {
    if (progress.quiet || !progress.terminal) return;
    progress.latest.name.assign(name);
    progress.latest.index = index;
    progress.latest.total = total;
    progress.bar_behind = true;
    if (!progress.last_drawn || progress.now() - *progress.last_drawn >= progress.redraw_interval) {
        draw_bar(progress);
    }
}

std::optional<ProgressClock::time_point> progress_due(const Progress& progress) {
    if (!progress.bar_behind || !progress.last_drawn) return std::nullopt;
    return *progress.last_drawn + progress.redraw_interval;
}

void progress_tick(Progress& progress) {
    auto due = progress_due(progress);
    if (due && progress.now() >= *due) draw_bar(progress);
}

void progress_clear(Progress& progress) {
    if (progress.bar_behind) draw_bar(progress);
    if (!progress.bar_shown) return;
    write(progress, "\r\x1b[K");
    std::fflush(progress.stream);
    progress.bar_shown = false;
}

}  // namespace pelter
