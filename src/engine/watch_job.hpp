// The watching job: a folder kept live on the server. It starts with a
// deploy of what changed (--changed), then watches the tree and, once it
// has been quiet for the debounce, uploads the files that changed on one
// connection kept open between batches and clears the skin's cache once per
// batch. A lost connection is reconnected with back-off and caught up by
// another deploy of what changed, as are changes the kernel's queue lost.
// The same job runs for `pelter watch` and for the window's Watch toggle.
#pragma once

#include "config/defaults.hpp"
#include "runtime/event_sink.hpp"
#include "engine/events.hpp"
#include "local/tree_watch.hpp"

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

namespace pelter {

struct WatchOptions {
    // How long the tree must be quiet before a batch goes.
    std::chrono::milliseconds debounce = DEFAULT_DEBOUNCE;
    // The longest wait between two reconnects: a watch waits for its
    // server however long it takes, but notices its return within this.
    std::chrono::milliseconds longest_reconnect_delay{5'000};
    // A connection idle this long is replaced before the next batch, so that
    // a server that closes idle connections costs the batch no failure.
    std::chrono::milliseconds idle_reconnect{60'000};
    // How each folder's watch is added: the kernel's, but for tests.
    AddWatch add_watch = add_inotify_watch;
};

// Why a deploy of what changed runs.
enum class PassReason { Start, Reconnected, Overflowed };

struct WatchEvent {
    // A deploy of what changed begins.
    struct PassStarting {
        PassReason reason;
    };
    // One event of that deploy.
    struct Pass {
        DeployEvent event;
    };
    // The tree is watched; changes from now on go in batches.
    struct Watching {
        std::uint64_t folders = 0;
        std::uint64_t not_watched = 0;  // folders whose watch was refused (told by NotWatched)
    };
    // Folders that could not be watched, at the start or when they appeared:
    // saves in them are not uploaded. The watch goes on with the others.
    struct NotWatched {
        UnwatchedFolders folders;
    };
    // One batch: the files stored, their bytes, those that failed, and the
    // time from the batch's first change to its cleared cache.
    struct Batch {
        std::vector<std::string> files;
        std::uint64_t bytes = 0;
        std::vector<DeployEvent::FileFailed> failed;  // stores and removals
        // With --delete: the files removed from the server as they were from the folder.
        std::vector<std::string> removed{};
        std::chrono::milliseconds elapsed{0};
        // Absent when the cache was cleared; else why not (the connection is then renewed).
        std::optional<Error> error;
        // A batch a stop ended: its stores sent whose answers did not come in
        // time (the server may or may not have them) and its files not sent.
        bool stopped = false;
        std::uint64_t unconfirmed = 0;
        std::uint64_t not_sent = 0;
    };
    // A file pelter stored is gone from the folder; it stays on the server
    // (without --delete, which removes it there too).
    struct RemovedLocally {
        std::string name;
    };
    // The connection is gone (`error`); after `delay` connect attempt `attempt`.
    struct Reconnecting {
        Error error;
        std::chrono::milliseconds delay{0};
        unsigned attempt = 0;
    };
    struct Reconnected {};
    // The watch cannot go on: it ends.
    struct Failed {
        Error error;
    };
    // The watch ended as asked.
    struct Stopped {};
    // Problems with the record of what was stored; the watch goes on without it.
    struct Warning {
        std::string message;
    };
    using Variant = std::variant<PassStarting, Pass, Watching, NotWatched, Batch, RemovedLocally, Reconnecting,
                                 Reconnected, Failed, Stopped, Warning>;
    Variant value;
};

// Runs until `stop` is asked for (then Stopped) or it cannot go on (Failed).
// `settings.source_dir` is the folder; the first connection failing fails
// the watch, later ones are waited out. The folder itself removed or
// renamed (or a folder above it) fails it too.
void run_watch_job(const EventSink<WatchEvent>& events, const JobRequest& settings, const WatchOptions& options,
                   std::stop_token stop);

}  // namespace pelter
