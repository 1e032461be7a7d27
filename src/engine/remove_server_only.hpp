// The removal step of a deploy with --delete: which of the skin's files the
// folder lacks and may be removed, the limit that refuses a removal of too
// much before anything changes, and the removals themselves, sent through
// the transfer window once every store has succeeded.
#pragma once

#include "engine/events.hpp"
#include "local/ignore_rules.hpp"
#include "local/source_walk.hpp"
#include "pelter/parse.hpp"
#include "pelter/session.hpp"
#include "runtime/event_sink.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace pelter {

// Whether a server file that the folder lacks stays on the server all the
// same: the ignore rules exclude it (itself or through a folder), or it lies
// below an entry of the folder that the walk does not upload (a link to a
// folder, a folder that vanished): what is there is not the server's to lose.
bool kept_on_server(std::string_view name, const IgnoreRules& rules, const std::vector<SkippedEntry>& skipped);

// The names of `listed` that a deploy of `tree` with --delete removes, in the
// server's order: not in the folder, not excluded, not kept by a skipped entry.
std::vector<std::string> server_only_to_remove(const SourceTree& tree, const std::vector<SkinFile>& listed);

// The most files a deploy may remove from a skin of `skin_files` files:
// `max_delete` when given, else half of the skin (rounded down).
std::uint64_t removal_limit(std::uint64_t skin_files, std::optional<std::uint64_t> max_delete);

// The error that refuses a deploy removing `count` of `skin_files` files,
// absent when the limit allows it.
std::optional<Error> removal_refusal(std::uint64_t count, std::uint64_t skin_files,
                                     std::optional<std::uint64_t> max_delete, std::string_view skin);

// Lists the skin on `session` and tells (RemovalPlanned) which files the
// deploy will remove once its stores have succeeded. More than the limit
// allows: RemovalRefused, and the error that fails the deploy before any
// change.
std::expected<std::vector<std::string>, Error> choose_removals(Session& session, const EventSink<DeployEvent>& events,
                                                               const JobRequest& settings, const SourceTree& tree);

// How the removals ended: a stop leaves some unanswered or unsent.
struct RemovalOutcome {
    std::uint64_t removed = 0;
    std::uint64_t failed = 0;
    bool stopped = false;
};

// Removes `names` from the skin through the transfer window, one Removed or
// RemoveFailed event each (`forget` hears of each removed name), then
// RemovalDone.
RemovalOutcome remove_files(Session& session, const EventSink<DeployEvent>& events, const JobRequest& settings,
                            const std::vector<std::string>& names,
                            const std::function<void(const std::string&)>& forget, const std::stop_token& stop);

// The removal step of a deploy once its uploads have ended (not stopped):
// held when a store failed (`counts.errors`), else run; `counts` gets the
// removed files and the failed removals. True when a stop cut it short.
bool run_removal_step(Session& session, const EventSink<DeployEvent>& events, const JobRequest& settings,
                      const std::vector<std::string>& names, const std::function<void(const std::string&)>& forget,
                      DeployEvent::Done& counts, const std::stop_token& stop);

}  // namespace pelter
