/*
 * Keeps a stamped copy of the log and a selection of its lines by index. stamp_log() has to run
 * before the selection is read, since it appends new lines and drops the selection when the log
 * was started over. Copying and highlighting both go through selected_range(), so they agree on
 * which lines are selected.
 */
#include "apps/pelter-gui/ui/log_pane.hpp"

#include <algorithm>
#include <ctime>

namespace pelter::ui {

std::string clock_text(WallClock::time_point at) {
    const std::time_t seconds = WallClock::to_time_t(at);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[16];
    const std::size_t length = std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return std::string(text, length);
}

void stamp_log(LogPane& pane, const std::vector<std::string>& log, std::uint64_t log_clears) {
    // The size test comes first, so the indexing after it stays in range. With 3 lines stamped and
    // 5 in the log, log[2] must still equal last_line; otherwise the log was refilled.
    const bool emptied = log_clears != pane.log_clears || log.size() < pane.shown.size() ||
                         (!pane.shown.empty() &&
                          (log.front() != pane.first_line || log[pane.shown.size() - 1] != pane.last_line));
    if (emptied) {
        pane.log_clears = log_clears;
        pane.shown.clear();
        pane.anchor.reset();
        pane.end.reset();
    }
    if (log.size() == pane.shown.size()) return;
    // Lines that arrive together share one stamp. The log is longer than `shown` here, so front()
    // and back() below have a line to return.
    const std::string stamp = clock_text(pane.now()) + ' ';
    for (std::size_t i = pane.shown.size(); i < log.size(); ++i) pane.shown.push_back(stamp + log[i]);
    pane.first_line = log.front();
    pane.last_line = log.back();
}

void click_log_line(LogPane& pane, std::size_t line, bool extend) {
    // Shift without an anchor falls through and acts as a plain click.
    if (extend && pane.anchor) {
        pane.end = line;
        return;
    }
    if (pane.anchor == line && pane.end == line) {
        pane.anchor.reset();
        pane.end.reset();
        return;
    }
    pane.anchor = line;
    pane.end = line;
}

namespace {

// The selected lines as [first, last], within the lines shown.
std::optional<std::pair<std::size_t, std::size_t>> selected_range(const LogPane& pane) {
    if (!pane.anchor || !pane.end || pane.shown.empty()) return std::nullopt;
    const std::size_t first = std::min(*pane.anchor, *pane.end);
    // Cuts the range to the lines shown: anchor 7 and end 4 with 6 lines give 4 to 5. If both ends
    // lie past the last line, nothing is selected.
    const std::size_t last = std::min(std::max(*pane.anchor, *pane.end), pane.shown.size() - 1);
    if (first > last) return std::nullopt;
    return std::pair(first, last);
}

}  // namespace

bool is_selected(const LogPane& pane, std::size_t line) {
    const auto range = selected_range(pane);
    return range && range->first <= line && line <= range->second;
}

std::string log_copy_text(const LogPane& pane) {
    const auto range = selected_range(pane);
    const std::size_t first = range ? range->first : 0;
    const std::size_t last = range ? range->second + 1 : pane.shown.size();
    std::string text;
    for (std::size_t i = first; i < last; ++i) {
        if (i != first) text += '\n';
        text += pane.shown[i];
    }
    return text;
}

bool shows_copied(const LogPane& pane, double now) {
    // A time before the click does not count as copied.
    return pane.copied_at && now >= *pane.copied_at && now - *pane.copied_at < COPIED_SECONDS;
}

}  // namespace pelter::ui
