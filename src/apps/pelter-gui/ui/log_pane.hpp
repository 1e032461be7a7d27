// The log pane's own state: each log line as shown, behind the local time at
// which it first showed, and the lines the operator has selected to copy.
// The log itself (PelterApp::log) keeps its texts as they are.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelter::ui {

using WallClock = std::chrono::system_clock;

// How long the log's Copy button says "Copied" after a click.
inline constexpr double COPIED_SECONDS = 1.5;

struct LogPane {
    std::vector<std::string> shown;  // "HH:MM:SS " and the line, one per log line
    std::string first_line;          // the log's first and last lines when last stamped, to tell a
    std::string last_line;           // log emptied and filled again since
    std::uint64_t log_clears = 0;    // PelterApp::log_clears when last stamped
    // The selection: the line clicked first and the line clicked last (with
    // Shift), in either order; none: nothing selected.
    std::optional<std::size_t> anchor;
    std::optional<std::size_t> end;
    // When (ImGui's time) the Copy button was last clicked; it says "Copied"
    // for COPIED_SECONDS from then.
    std::optional<double> copied_at;
    WallClock::time_point (*now)() = &WallClock::now;  // tests put a fixed time here
};

// "HH:MM:SS" of `at` in local time.
std::string clock_text(WallClock::time_point at);

// Brings `pane.shown` up to the log: lines added since the last call are
// stamped with the time now; a log that was emptied since (`log_clears`
// counts up, or the lines stamped before are no longer there) is stamped
// afresh and its selection dropped.
void stamp_log(LogPane& pane, const std::vector<std::string>& log, std::uint64_t log_clears);

// A click on line `line` (Shift held: extending the selection to it). A
// plain click on the one selected line drops the selection.
void click_log_line(LogPane& pane, std::size_t line, bool extend);

bool is_selected(const LogPane& pane, std::size_t line);

// The lines to copy as shown, joined with "\n": the selected ones, else all.
std::string log_copy_text(const LogPane& pane);

// Whether the Copy button says "Copied" at ImGui's time `now`.
bool shows_copied(const LogPane& pane, double now);

}  // namespace pelter::ui
