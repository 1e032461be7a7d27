// Progress and log lines on standard error. On a terminal a live bar shows the
// file in transit, redrawn in place a few times a second (not once a file: a
// fast deploy passes thousands of files a second); elsewhere only the log
// lines are written, as the window shows them. Log lines are written at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pelter {

using ProgressClock = std::chrono::steady_clock;

// The least time between two drawings of the bar.
inline constexpr std::chrono::milliseconds BAR_REDRAW_INTERVAL{150};

struct BarState {
    std::string name;
    std::uint64_t index = 0;
    std::uint64_t total = 0;
};

struct Progress {
    std::FILE* stream = stderr;
    bool terminal = false;  // draw the live bar
    bool quiet = false;     // no progress and no log lines at all
    // Written before every line, as is: "NAME: " for one target of several
    // deploying at once, whose lines share one stream.
    std::string prefix{};
    bool bar_shown = false;
    std::chrono::milliseconds redraw_interval = BAR_REDRAW_INTERVAL;
    std::function<ProgressClock::time_point()> now = [] { return ProgressClock::now(); };  // tests set their own
    BarState latest;                                                                       // the file in transit
    bool bar_behind = false;                                                               // `latest` is not drawn yet
    std::optional<ProgressClock::time_point> last_drawn;
};

// A reporter on standard error; the bar only when it is a terminal.
Progress make_progress(bool quiet);

// One log line, shown through terminal_text (the bar, if shown, is cleared
// first and drawn again later).
void progress_line(Progress& progress, std::string_view line);

// A line shown even with --quiet (a warning, an error, a wait): the bar,
// if shown, is cleared first. `line` is written as it is, without its end.
void progress_note(Progress& progress, std::string_view line);

// The file in transit: a bar on a terminal, nothing elsewhere. The bar is
// drawn at once when the last drawing is at least the interval old; else it
// waits for progress_tick, the next file, a log line or progress_clear.
void progress_file(Progress& progress, std::string_view name, std::uint64_t index, std::uint64_t total);

// When a bar that is behind its file is due to be drawn; absent when none is.
std::optional<ProgressClock::time_point> progress_due(const Progress& progress);

// Draws a bar that is behind, once it is due.
void progress_tick(Progress& progress);

// Removes the bar before the final lines; a bar that is behind is drawn
// first, so that the last file before each log line is always shown.
void progress_clear(Progress& progress);

// "[#####...............] 3/10 css/site.css", at most `width` columns; the
// name is shown through terminal_text.
std::string render_bar(std::string_view name, std::uint64_t index, std::uint64_t total, std::size_t width);

}  // namespace pelter
