// What pelter prints on standard output: results one item a line, or JSON
// with --json. Everything here builds text; the commands write it. Every name
// from the server goes through terminal_text or json_string.
#pragma once

#include "engine/deploy_plan.hpp"
#include "pelter/base64.hpp"
#include "pelter/error.hpp"
#include "pelter/parse.hpp"
#include "pelter/skins.hpp"
#include "local/pull.hpp"
#include "apps/pelter/terminal_text.hpp"
#include "engine/verify_job.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelter {

// One failed file of a deploy or a pull.
struct FileFailure {
    std::string name;
    std::string error;
};

// The end of a deploy, a create or a clear-cache (counts all zero for the last two).
struct DeployResult {
    // A create or a clear-cache has a JSON object of its own.
    enum class Of { Deploy, Create, ClearCache };
    Of of = Of::Deploy;
    std::string skin;
    std::uint64_t uploaded = 0;
    std::uint64_t total = 0;
    std::uint64_t bytes = 0;
    std::uint64_t errors = 0;
    std::uint64_t unchanged = 0;         // left out by --changed
    bool changed_only = false;           // --changed: the text says how many were left out
    std::uint64_t excluded_files = 0;    // left home by the ignore rules
    std::uint64_t excluded_folders = 0;  // not entered
    // --delete: the JSON counts the server files removed.
    bool deleting = false;
    std::uint64_t removed = 0;
    std::vector<FileFailure> failures;
    // A deploy a stop ended: the stores sent and not answered in time, and
    // the files never sent; the cache was not cleared.
    bool stopped = false;
    std::uint64_t unconfirmed = 0;
    std::uint64_t not_sent = 0;
};

struct PulledFile {
    std::string name;
    std::uint64_t bytes = 0;
    PullOutcome outcome = PullOutcome::Created;
};

struct PullResult {
    std::string skin;
    std::string dir;
    bool dry_run = false;  // nothing was written: the files say what a pull would do
    std::uint64_t total = 0;
    std::vector<PulledFile> written;  // new, unchanged and overwritten, as they came
    std::vector<std::string> kept;    // local copies that differ, left as they were
    std::vector<FileFailure> failures;
    // A pull a stop ended: reads sent and not answered in time, files never read.
    bool stopped = false;
    std::uint64_t unanswered = 0;
    std::uint64_t not_read = 0;
};

std::string format_deploy(const DeployResult& result, bool json);

// What kind of failure ended a command, as the failure's JSON names it:
// the kinds of Error, and "usage" for a command line pelter cannot run.
enum class FailureKind { Transport, Refused, BadReply, LocalFile, Input, Internal, Usage };
FailureKind failure_kind(ErrorKind kind);
// "transport", "bad-reply", "local-file", ...
std::string_view failure_kind_word(FailureKind kind);
// {"error":{"kind":"transport","message":"..."}}: a failure with --json.
std::string format_failure_json(FailureKind kind, std::string_view message);
std::string format_skins(const std::vector<std::string>& skins, bool json);
std::string format_files(std::string_view skin, const std::vector<SkinFile>& files, bool json);
// For cat --json; without --json the bytes are written as they are.
std::string format_file_json(std::string_view skin, std::string_view name, const Bytes& bytes);
std::string format_defaults(const DefaultSkins& defaults, bool json);
// Without --json the names of the files now in the folder as the server has
// them, one a line; for a dry run one line a file as pull_dry_run_line
// says, then the totals.
std::string format_pull(const PullResult& result, bool json);
// A problem found by verify, one line, its name through terminal_text.
std::string format_verify_problem(const VerifyProblem& problem);
// Without --json the summary line (the problems were written as found); with
// it, the whole report.
std::string format_verify(const VerifyReport& report, bool strict, bool json);
// The plan of a deploy --dry-run: one line a file, "KIND<tab>NAME<tab>WHY", then the totals.
std::string format_plan(std::string_view skin, const DeployPlan& plan, bool skin_exists, bool json);

}  // namespace pelter
