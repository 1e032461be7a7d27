/*
 * Builds the one-line texts for the events of a watch. watch_event_line picks the text by the type
 * the event holds: short ones are written in place, longer ones come from the helpers here, and
 * the events of a deploy pass go on to deploy_event_line, whose absent result is handed back as it
 * is. The functions keep no state between calls, so a line depends on its arguments alone.
 */
#include "text/watch_text.hpp"

#include "text/event_text.hpp"
#include "local/inotify_limit.hpp"

#include <fmt/format.h>

namespace pelter {
namespace {

// A batch of many files names the first few: the line stays one line.
constexpr std::size_t NAMED_FILES = 5;

// Seven files give the first five names and " and 2 more"; exactly five give no such ending, and
// an empty list gives an empty text.
std::string file_list(const std::vector<std::string>& files) {
    std::string text;
    for (std::size_t i = 0; i < files.size() && i < NAMED_FILES; ++i) {
        if (i > 0) text += ", ";
        text += files[i];
    }
    if (files.size() > NAMED_FILES) text += fmt::format(" and {} more", files.size() - NAMED_FILES);
    return text;
}

std::string seconds_text(std::chrono::milliseconds delay) {
    return fmt::format("{:.1f} s", static_cast<double>(delay.count()) / 1000.0);
}

std::string pass_start_line(PassReason reason) {
    switch (reason) {
        case PassReason::Start: return "Deploying what changed...";
        case PassReason::Reconnected: return "Catching up with the folder...";
        case PassReason::Overflowed:
            return "Changes came faster than they could be followed; catching up with the folder...";
    }
    // Reached for a reason the switch does not list; without it control would run off the end of a
    // function that must return a text.
    return "Deploying what changed...";
}

std::string watching_line(const WatchEvent::Watching& watching) {
    if (watching.not_watched == 0)
        return fmt::format("Watching {} {} for changes", watching.folders,
                           watching.folders == 1 ? "folder" : "folders");
    // With 8 folders watched and 2 not, the line reads "Watching 8 of 10 folders for changes"; the
    // plural follows the total, not the watched count.
    const std::uint64_t all = watching.folders + watching.not_watched;
    return fmt::format("Watching {} of {} {} for changes", watching.folders, all, all == 1 ? "folder" : "folders");
}

}  // namespace

std::string not_watched_line(const UnwatchedFolders& folders) {
    const bool one = folders.count == 1;
    std::string line = fmt::format("{} {} not watched, so saves in {} are not uploaded: ", folders.count,
                                   one ? "folder" : "folders", one ? "it" : "them");
    std::string reasons;
    for (const UnwatchedFolder& folder : folders.refused)
        reasons += fmt::format("{}{}: {}", reasons.empty() ? "" : "; ", folder.local.string(),
                               os_error_text(folder.os_error));
    // Folders neither refused by name nor over the limit: a count of 10 with 3 over the limit and
    // 5 named leaves 2. The count must cover both other figures, as the subtraction is unsigned.
    const std::uint64_t unnamed = folders.count - folders.over_limit - folders.refused.size();
    if (unnamed > 0) reasons += fmt::format(" and {} more", unnamed);
    if (folders.over_limit > 0) {
        // The count of those over the limit is needed only after named folders; when no reason
        // comes before it, the advice follows the opening words directly.
        if (!reasons.empty()) reasons += fmt::format("; {} of them: ", folders.over_limit);
        reasons += watch_limit_advice(folders.limit, folders.over_limit) + "; then start the watch again";
    }
    return line + reasons;
}

// Failed and removed files are told in clauses of their own, so a batch that only removed files
// still opens with "0 files" and goes on with "; removed: " and the names.
std::string batch_line(const WatchEvent::Batch& batch) {
    std::string line = fmt::format("{} {} ({} bytes) in {} ms", batch.files.size(),
                                   batch.files.size() == 1 ? "file" : "files", batch.bytes, batch.elapsed.count());
    if (!batch.files.empty()) line += ": " + file_list(batch.files);
    if (!batch.removed.empty()) line += "; removed: " + file_list(batch.removed);
    for (const DeployEvent::FileFailed& failed : batch.failed)
        line += fmt::format("; FAIL {}: {}", failed.name, error_text(failed.error));
    // The two counts appear only for a batch that was cut short, even when they are zero.
    if (batch.stopped) line += fmt::format("; {} unconfirmed, {} not sent", batch.unconfirmed, batch.not_sent);
    if (batch.error) line += fmt::format("; cache not cleared: {}", error_text(*batch.error));
    return line;
}

std::optional<std::string> watch_event_line(const WatchEvent& event, std::string_view skin_name,
                                            std::string_view connecting_to) {
    using E = WatchEvent;
    // The branches are chosen at compile time because each type has other members. The last one
    // takes whatever type is left and reads its `message`, so a new event type without that member
    // does not compile until it gets a branch here.
    return std::visit(
        [&](const auto& value) -> std::optional<std::string> {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, E::PassStarting>) {
                return pass_start_line(value.reason);
            } else if constexpr (std::is_same_v<T, E::Pass>) {
                return deploy_event_line(value.event, skin_name, connecting_to);
            } else if constexpr (std::is_same_v<T, E::Watching>) {
                return watching_line(value);
            } else if constexpr (std::is_same_v<T, E::NotWatched>) {
                return "warning: " + not_watched_line(value.folders);
            } else if constexpr (std::is_same_v<T, E::Batch>) {
                return batch_line(value);
            } else if constexpr (std::is_same_v<T, E::RemovedLocally>) {
                return fmt::format("{}: removed locally; still on the server (watch --delete removes it)", value.name);
            } else if constexpr (std::is_same_v<T, E::Reconnecting>) {
                return fmt::format("Connection lost: {}; connecting again in {} (attempt {})", error_text(value.error),
                                   seconds_text(value.delay), value.attempt);
            } else if constexpr (std::is_same_v<T, E::Reconnected>) {
                return "Reconnected";
            } else if constexpr (std::is_same_v<T, E::Failed>) {
                return "ERROR: " + error_text(value.error);
            } else if constexpr (std::is_same_v<T, E::Stopped>) {
                return "Watch stopped";
            } else {
                return "warning: " + value.message;
            }
        },
        event.value);
}

}  // namespace pelter
