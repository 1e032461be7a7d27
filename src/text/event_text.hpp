// The texts shown for the jobs' events and starts: the window's log lines and
// status line, shared with every other program that reports on jobs.
#pragma once

#include "engine/events.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pelter {

// A file view holds at most this many characters (Unicode scalar values).
inline constexpr std::size_t max_shown_characters = 200'000;

// "127.0.0.1:4000", "[::1]:4000", with " (TLS)" after it for TLS: where a
// job connects, as the terminal program tells it.
std::string server_address_text(std::string_view server, std::uint16_t port, bool tls);

// The log line of a deploy event; absent for Uploading and Sending, which
// only move the progress. `skin_name` is the name the creating/updating lines
// show. With `connecting_to` (see server_address_text) the connect line names
// it: "Connecting to 127.0.0.1:4000 (TLS)..."; else it is "Connecting...".
std::optional<std::string> deploy_event_line(const DeployEvent& event, std::string_view skin_name,
                                             std::string_view connecting_to = {});

// The terminal's "Done." lines: the size in the units of its progress bar,
// "Done. 556/1506 files uploaded (762.9 MiB), 0 errors" (--json has the
// exact count). The window's log keeps the byte count of deploy_event_line.
std::string terminal_done_line(const DeployEvent::Done& done);
std::string terminal_done_line(const PullEvent::Done& done);

// The log line of a pull event; absent for Reading and for Written (except
// an overwritten file), which only move the progress. `skin_name` is the name
// the listing line shows; `connecting_to` as for deploy_event_line.
std::optional<std::string> pull_event_line(const PullEvent& event, std::string_view skin_name,
                                           std::string_view connecting_to = {});

// "write: NAME", "unchanged: NAME", "overwritten: NAME" or
// "kept: NAME (local copy differs; --force to overwrite)".
std::string pull_outcome_line(PullOutcome outcome, std::string_view name);
// The line of a dry run's file: as pull_outcome_line, but "overwrite: NAME"
// for a file the pull would overwrite.
std::string pull_dry_run_line(PullOutcome outcome, std::string_view name);
// "success", "completed with N errors", "completed with K kept" or
// "completed with N errors, K kept".
std::string pull_status(const PullEvent::Done& done);

// "skipped (symbolic link): NAME", "skipped (not a regular file): NAME",
// "vanished: NAME": the log line of an entry the walk does not upload.
std::string skipped_entry_line(const SkippedEntry& entry);

// "Connection lost (ERROR); reconnecting in 0.5 s (try 1 of 2)...": the line
// of a reconnect, whichever job makes it.
std::string reconnecting_line(const DeployEvent::Reconnecting& reconnecting);

// "success" or "completed with N errors".
std::string deploy_status(const DeployEvent::Done& done);
// "failed: " + the message.
std::string deploy_status(const DeployEvent::Failed& failed);
// "stopped".
std::string deploy_status(const DeployEvent::Stopped& stopped);

// The log line of a browse or defaults result.
std::string job_event_line(const JobEvent& event);

// What the file view shows for a file's content: its first characters when it
// is valid UTF-8, else "(binary file, N bytes)".
std::string shown_file_text(std::span<const std::uint8_t> bytes);

// Number of domains whose default skin is set.
std::size_t domain_override_count(const DefaultSkins& defaults);

// The start lines of the browse and defaults jobs.
std::string list_skins_start_line();
std::string list_files_start_line(std::string_view skin_name);
std::string read_file_start_line(std::string_view file_name);
std::string load_defaults_start_line();
std::string set_default_start_line(const std::optional<std::string>& domain, std::string_view skin);
// "Publishing 'blue' as the server-wide default...", "Rolling back the default of 'example.com'..."
std::string publish_start_line(const std::optional<std::string>& domain, std::string_view skin);
std::string rollback_start_line(const std::optional<std::string>& domain);

// The deploy's bytes under its progress bar: "12.4 MiB of 48.0 MiB · 3.1
// MiB/s · 12 s left". While the rate is unknown only the sizes; while it is
// zero (a stall) no time left.
std::string transfer_text(std::uint64_t done, std::uint64_t total, std::optional<double> rate);

// "error: " + a form problem found before a job starts.
std::string form_error_line(std::string_view message);

}  // namespace pelter
