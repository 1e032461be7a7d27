/*
 * Turns each watch event into one line of text. The event's variant is visited once and the branch
 * is picked at compile time from the type it holds. Events of a deploy pass go on to
 * deploy_event_line, batches are put together from their files, failures and cache error, and the
 * others are formatted on the spot.
 */
#include "watch_text.hpp"

#include "event_text.hpp"

#include <fmt/format.h>

namespace pelter {
namespace {

// A batch of many files names the first few: the line stays one line.
constexpr std::size_t NAMED_FILES = 5;

// Seven files give the first five names, parted by commas, and then " and 2 more"; five or fewer
// are all named.
std::string file_list(const std::vector<std::string>& files) {
    std::string text;
    for (std::size_t i = 0; i < files.size() && i < NAMED_FILES; ++i) {
        if (i > 0) text += ", ";
        text += files[i];
    }
    if (files.size() > NAMED_FILES) text += fmt::format(" and {} more", files.size() - NAMED_FILES);
    return text;
}

// 1500 ms reads "1.5 s"; a delay under 50 ms reads "0.0 s".
std::string seconds_text(std::chrono::milliseconds delay) {
    return fmt::format("{:.1f} s", static_cast<double>(delay.count()) / 1000.0);
}

std::string pass_start_line(PassReason reason) {
    switch (reason) {
        case PassReason::Start: return "Deploying what changed...";
        case PassReason::Reconnected: return "Catching up with the folder...";
        case PassReason::Overflowed: return "Changes came faster than they could be followed; catching up with the folder...";
    }
    // Reached only by a value outside the named reasons. The switch has no default, so a compiler
    // can warn when a new reason is not handled.
    return "Deploying what changed...";
}

}  // namespace

// Two files of 300 bytes in all, done in 40 ms, give "2 files (300 bytes) in 40 ms: a.css, b.css".
// Failed files are not part of that count; each is added after it with its own error, and unlike
// the names they are not cut off at a limit.
std::string batch_line(const WatchEvent::Batch& batch) {
    std::string line = fmt::format("{} {} ({} bytes) in {} ms", batch.files.size(),
                                   batch.files.size() == 1 ? "file" : "files", batch.bytes, batch.elapsed.count());
    if (!batch.files.empty()) line += ": " + file_list(batch.files);
    for (const DeployEvent::FileFailed& failed : batch.failed)
        line += fmt::format("; FAIL {}: {}", failed.name, error_text(failed.error));
    if (batch.error) line += fmt::format("; cache not cleared: {}", error_text(*batch.error));
    return line;
}

std::optional<std::string> watch_event_line(const WatchEvent& event, std::string_view skin_name,
                                            std::string_view connecting_to) {
    using E = WatchEvent;
    return std::visit(
        [&](const auto& value) -> std::optional<std::string> {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, E::PassStarting>) {
                return pass_start_line(value.reason);
            } else if constexpr (std::is_same_v<T, E::Pass>) {
                // The only branch that uses skin_name and connecting_to.
                return deploy_event_line(value.event, skin_name, connecting_to);
            } else if constexpr (std::is_same_v<T, E::Watching>) {
                return fmt::format("Watching {} {} for changes", value.folders, value.folders == 1 ? "folder" : "folders");
            } else if constexpr (std::is_same_v<T, E::Batch>) {
                return batch_line(value);
            } else if constexpr (std::is_same_v<T, E::RemovedLocally>) {
                return fmt::format("{}: removed locally; still on the server: the protocol cannot delete it",
                                   value.name);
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
                // Takes every type not named above, so a new event type needs its own branch:
                // without a message member it does not compile here, and with one it is shown as a
                // warning.
                return "warning: " + value.message;
            }
        },
        event.value);
}

}  // namespace pelter
