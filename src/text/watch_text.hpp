// The texts shown for the watching job's events: one log line each, the
// batch line that the window's status line repeats.
#pragma once

#include "engine/watch_job.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace pelter {

// The log line of a watch event; absent for deploy events that only move
// progress (Uploading, Sending, Stored). `connecting_to` as for deploy_event_line.
std::optional<std::string> watch_event_line(const WatchEvent& event, std::string_view skin_name,
                                            std::string_view connecting_to = {});

// "3 files (1200 bytes) in 162 ms: a.css, b.html, c.js", with the failed
// files and a cache that could not be cleared after it.
std::string batch_line(const WatchEvent::Batch& batch);

// "2 folders not watched, so saves in them are not uploaded: ..." with the
// folders refused and why, and for those over the limit of watches which
// limit it is and how to raise it.
std::string not_watched_line(const UnwatchedFolders& folders);

}  // namespace pelter
