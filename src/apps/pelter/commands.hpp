// The commands of pelter. Each calls the engine's job for it on this thread,
// turns the job's events into log lines on standard error and its result on
// standard output, and returns the exit status.
#pragma once

#include "apps/pelter/arguments.hpp"
#include "engine/events.hpp"
#include "apps/pelter/interrupt_watch.hpp"
#include "local/source_walk.hpp"
#include "apps/pelter/output.hpp"
#include "apps/pelter/progress.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelter {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_PARTIAL = 2;  // a deploy or pull that completed with errors
inline constexpr int EXIT_USAGE = 64;

// How a deploy ended, for a caller that sums up several: its result, or
// the failure that ended it.
struct DeployEnd {
    std::optional<DeployResult> result;
    std::optional<std::string> failure;
};

struct CommandContext {
    JobRequest settings;  // skin_name and source_dir filled from the operands
    bool json = false;
    Progress progress;
    std::FILE* out = stdout;
    // When set, what the command would write to `out` is kept here instead:
    // one target's result, shown in the summary of several.
    std::string* result_text = nullptr;
    // When set, a deploy's result or failure is kept here too.
    DeployEnd* outcome = nullptr;
    // The stop SIGINT and SIGTERM ask of the command's job. Absent: a
    // command that talks to the server watches for them itself.
    Interruption* interruption = nullptr;
};

// The command's result: to `out`, or kept in `result_text`.
void write_result(CommandContext& context, std::string_view text);

// Each as "warning: TEXT" on standard error, even with --quiet.
void write_warnings(CommandContext& context, const std::vector<std::string>& warnings);

// Where the settings connect, for the "Connecting to ..." line and the
// targets' table: "127.0.0.1:4000 (TLS)".
std::string connecting_to(const JobRequest& settings);

// The stop a command's job is given; none without an interruption.
std::stop_token interruption_stop(const CommandContext& context);

// The exit status of a command whose job a signal stopped (130, 143); 1 when
// no signal was seen.
int stopped_status(const CommandContext& context);

// "error: " + the message on standard error, and with --json the failure's
// object on standard output (but not for one target of several: their
// summary tells it); gives EXIT_FAILED.
int report_failure(CommandContext& context, std::string_view message, FailureKind kind = FailureKind::Input);
int report_failure(CommandContext& context, const Error& error);

int run_command(CommandName command, const Arguments& args, CommandContext& context);

}  // namespace pelter
