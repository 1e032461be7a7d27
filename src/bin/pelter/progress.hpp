// Progress and log lines on standard error. On a terminal a live bar shows the
// file in transit, redrawn in place; elsewhere only the log lines are written,
// as the window shows them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace pelter {

struct Progress {
    std::FILE* stream = stderr;
    bool terminal = false;  // draw the live bar
    bool quiet = false;     // no progress and no log lines at all
    bool bar_shown = false;
};

// A reporter on standard error; the bar only when it is a terminal.
Progress make_progress(bool quiet);

// One log line, shown through terminal_text (the bar, if shown, is cleared
// first and drawn again later).
void progress_line(Progress& progress, std::string_view line);

// The file in transit: a bar on a terminal, nothing elsewhere.
void progress_file(Progress& progress, std::string_view name, std::uint64_t index, std::uint64_t total);

// Removes the bar before the final lines.
void progress_clear(Progress& progress);

// "[#####...............] 3/10 css/site.css", at most `width` columns; the
// name is shown through terminal_text.
std::string render_bar(std::string_view name, std::uint64_t index, std::uint64_t total, std::size_t width);

}  // namespace pelter
