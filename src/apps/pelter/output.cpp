/*
 * Renders finished results as one string: lines of text for a person, or one JSON object ended by
 * a newline. The small helpers in the unnamed namespaces build JSON pieces (arrays, a string or
 * null, lists of failures), and the formatters paste those pieces unescaped into fmt format
 * strings, so a piece must be valid JSON before it gets there. Where a form has optional members,
 * they are prepared as a string that carries its own comma, or is empty. Nothing is kept between
 * calls, so the functions can be called in any order.
 */
#include "apps/pelter/output.hpp"

#include "text/event_text.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace pelter {

namespace {

// An absent value becomes a bare null, which a reader can tell from an empty string, as that one
// still comes out quoted.
std::string json_optional(const std::optional<std::string>& text) {
    return text ? json_string(*text) : std::string("null");
}

// `item` must return one complete JSON value for an entry, as its text goes in as it is. An empty
// range gives "[]".
template <class Range, class Item>
std::string json_array(const Range& items, Item item) {
    std::string text = "[";
    for (const auto& entry : items) {
        // The text starts as the single character "[", so a size above 1 means that an entry is
        // already in and a comma is due.
        if (text.size() > 1) text += ",";
        text += item(entry);
    }
    return text + "]";
}

std::string json_failures(const std::vector<FileFailure>& failures) {
    return json_array(failures, [](const FileFailure& f) {
        // fmt prints a doubled brace as one literal brace, while {} takes a value. The quotes
        // around name and error come from json_string, so the format has none there.
        return fmt::format("{{\"name\":{},\"error\":{}}}", json_string(f.name), json_string(f.error));
    });
}

// The window's deploy status line, for deploys and pulls alike.
std::string status_text(std::uint64_t errors) { return deploy_status(DeployEvent::Done{.errors = errors}); }

}  // namespace

namespace {

// "stopped: 50/600 files stored (5000 bytes), 7 unconfirmed, 543 not sent, 0 errors; cache not cleared"
std::string stopped_deploy_text(const DeployResult& result) {
    // In the example above the file counts add up: 50 stored, 7 unconfirmed and 543 not sent make
    // the 600 of the total.
    return fmt::format(
        "stopped: {}/{} files stored ({} bytes), {} unconfirmed, {} not sent, {} errors; cache not cleared\n",
        result.uploaded, result.total, result.bytes, result.unconfirmed, result.not_sent, result.errors);
}

// Status and cache_cleared are fixed here, so this may be called only for a stopped result. Unlike
// the object of a deploy that ran to its end, it has unconfirmed and not_sent.
std::string stopped_deploy_json(const DeployResult& result) {
    return fmt::format(
        "{{\"skin\":{},\"status\":\"stopped\",\"uploaded\":{},\"unconfirmed\":{},\"not_sent\":{},"
        "\"total\":{},\"bytes\":{},\"errors\":{},\"cache_cleared\":false,\"failed\":{}}}\n",
        json_string(result.skin), result.uploaded, result.unconfirmed, result.not_sent, result.total, result.bytes,
        result.errors, json_failures(result.failures));
}

}  // namespace

namespace {

// The counts of a create are all zero, so the object leaves them out and has "created" in their
// place.
std::string created_json(std::string_view skin) {
    return fmt::format("{{\"skin\":{},\"status\":\"success\",\"created\":true}}\n", json_string(skin));
}

std::string cache_cleared_json(std::string_view skin) {
    return fmt::format("{{\"skin\":{},\"status\":\"success\",\"cache_cleared\":true}}\n", json_string(skin));
}

}  // namespace

// The order of the checks picks the form: a stopped result comes first whatever `of` says, then
// plain text, and only the JSON of a result that was not stopped looks at `of`.
std::string format_deploy(const DeployResult& result, bool json) {
    if (result.stopped) return json ? stopped_deploy_json(result) : stopped_deploy_text(result);
    if (!json) {
        std::string text = status_text(result.errors) + "\n";
        // Without --changed the status line stands alone. With it, 3 uploads and 97 files left out
        // add "3 uploaded, 97 unchanged skipped".
        if (result.changed_only)
            text += fmt::format("{} uploaded, {} unchanged skipped\n", result.uploaded, result.unchanged);
        return text;
    }
    if (result.of == DeployResult::Of::Create) return created_json(result.skin);
    if (result.of == DeployResult::Of::ClearCache) return cache_cleared_json(result.skin);
    // The files left out are counted only where --changed could leave any out.
    std::string unchanged = result.changed_only ? fmt::format("\"unchanged\":{},", result.unchanged) : std::string();
    // Each optional member ends in its own comma, so none, one or both fit between errors and
    // excluded. With 5 unchanged and 2 removed the piece is "unchanged":5,"removed":2, and
    // "excluded" follows directly.
    if (result.deleting) unchanged += fmt::format("\"removed\":{},", result.removed);
    return fmt::format(
        "{{\"skin\":{},\"status\":{},\"uploaded\":{},\"total\":{},\"bytes\":{},\"errors\":{},{}"
        "\"excluded\":{{\"files\":{},\"folders\":{}}},\"cache_cleared\":true,\"failed\":{}}}\n",
        json_string(result.skin), json_string(status_text(result.errors)), result.uploaded, result.total, result.bytes,
        result.errors, unchanged, result.excluded_files, result.excluded_folders, json_failures(result.failures));
}

// Mapped name by name and not by a cast, so the two enums need not number their values alike. With
// no default label, a compiler can warn when a new ErrorKind has no case here.
FailureKind failure_kind(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Transport: return FailureKind::Transport;
        case ErrorKind::Refused: return FailureKind::Refused;
        case ErrorKind::BadReply: return FailureKind::BadReply;
        case ErrorKind::LocalFile: return FailureKind::LocalFile;
        case ErrorKind::Input: return FailureKind::Input;
        case ErrorKind::Internal: return FailureKind::Internal;
    }
    // Reached only by a value that is none of the enumerators above; it is reported as internal.
    return FailureKind::Internal;
}

// These words are the kind field of a failure's JSON, so a changed word changes what a script
// reading that output has to match. The views point at string literals and stay valid after the
// call.
std::string_view failure_kind_word(FailureKind kind) {
    switch (kind) {
        case FailureKind::Transport: return "transport";
        case FailureKind::Refused: return "refused";
        case FailureKind::BadReply: return "bad-reply";
        case FailureKind::LocalFile: return "local-file";
        case FailureKind::Input: return "input";
        case FailureKind::Internal: return "internal";
        case FailureKind::Usage: return "usage";
    }
    return "internal";
}

std::string format_failure_json(FailureKind kind, std::string_view message) {
    // Of the five closing braces at the end, the first closes the placeholder and the other four
    // print as two, one for the inner object and one for the outer.
    return fmt::format("{{\"error\":{{\"kind\":{},\"message\":{}}}}}\n", json_string(failure_kind_word(kind)),
                       json_string(message));
}

std::string format_skins(const std::vector<std::string>& skins, bool json) {
    // json_string itself serves as the item function, since a skin is nothing but its name.
    if (json) return fmt::format("{{\"skins\":{}}}\n", json_array(skins, json_string));
    std::string text;
    for (const std::string& skin : skins) text += terminal_text(skin) + "\n";
    return text;
}

// A file without a known size shows null in JSON and "-" in text, so that it cannot be taken for a
// file of 0 bytes.
std::string format_files(std::string_view skin, const std::vector<SkinFile>& files, bool json) {
    if (json) {
        auto file = [](const SkinFile& f) {
            return fmt::format("{{\"name\":{},\"size\":{}}}", json_string(f.name),
                               f.size ? std::to_string(*f.size) : std::string("null"));
        };
        return fmt::format("{{\"skin\":{},\"files\":{}}}\n", json_string(skin), json_array(files, file));
    }
    std::string text;
    for (const SkinFile& f : files) {
        text += fmt::format("{}\t{}\n", terminal_text(f.name), f.size ? std::to_string(*f.size) : std::string("-"));
    }
    return text;
}

// The content goes as base64 because a JSON string cannot hold arbitrary bytes. The bytes field is
// the size before encoding, not the length of the base64 text.
std::string format_file_json(std::string_view skin, std::string_view name, const Bytes& bytes) {
    return fmt::format("{{\"skin\":{},\"name\":{},\"bytes\":{},\"base64\":{}}}\n", json_string(skin), json_string(name),
                       bytes.size(), json_string(base64_encode(bytes)));
}

// The JSON also lists defaults.skins; the text has only the server default on its first line and
// then one line a domain.
std::string format_defaults(const DefaultSkins& defaults, bool json) {
    if (json) {
        auto domain = [](const DomainSkin& d) {
            return fmt::format("{{\"domain\":{},\"skin\":{}}}", json_string(d.domain), json_optional(d.skin));
        };
        return fmt::format("{{\"server_default\":{},\"skins\":{},\"domains\":{}}}\n",
                           json_optional(defaults.server_default), json_array(defaults.skins, json_string),
                           json_array(defaults.domains, domain));
    }
    std::string text = defaults.server_default ? terminal_text(*defaults.server_default) : "(built-in)";
    text += "\n";
    for (const DomainSkin& d : defaults.domains) {
        // A domain without a skin of its own still gets its line, marked (inherit), where the JSON
        // has null.
        text += fmt::format("{}\t{}\n", terminal_text(d.domain), d.skin ? terminal_text(*d.skin) : "(inherit)");
    }
    return text;
}

namespace {

// PullResult has no error count of its own, so the lengths of its lists of failures and kept files
// serve as the numbers.
std::string pull_status_text(const PullResult& result) {
    return pull_status(PullEvent::Done{.errors = result.failures.size(), .kept = result.kept.size()});
}

std::string outcome_word(PullOutcome outcome) {
    switch (outcome) {
        case PullOutcome::Created: return "created";
        case PullOutcome::Unchanged: return "unchanged";
        case PullOutcome::Overwritten: return "overwritten";
        case PullOutcome::Kept: return "kept";
    }
    // Only a value outside the enumerators gets here, and it reads as the outcome a new PulledFile
    // starts with.
    return "created";
}

// Counts by the outcome member of each entry in `written`. Kept files are not found this way: they
// stand as bare names in a list of their own, so callers take kept.size().
std::uint64_t count_of(const PullResult& result, PullOutcome outcome) {
    return static_cast<std::uint64_t>(std::ranges::count(result.written, outcome, &PulledFile::outcome));
}

// "write: a.txt" ... then "dry run: 1 to write, 0 to overwrite, 1 kept, 2 unchanged, 0 failed".
std::string format_pull_plan(const PullResult& result) {
    std::string text;
    for (const PulledFile& f : result.written) text += pull_dry_run_line(f.outcome, terminal_text(f.name)) + "\n";
    // The kept list holds names without an outcome, so the outcome is supplied here. These lines
    // follow those of all the written files.
    for (const std::string& name : result.kept)
        text += pull_dry_run_line(PullOutcome::Kept, terminal_text(name)) + "\n";
    // The numbers come from three lists. One Created and two Unchanged entries in `written`, one
    // name in `kept` and no failures give the totals line of the example above.
    text += fmt::format("dry run: {} to write, {} to overwrite, {} kept, {} unchanged, {} failed\n",
                        count_of(result, PullOutcome::Created), count_of(result, PullOutcome::Overwritten),
                        result.kept.size(), count_of(result, PullOutcome::Unchanged), result.failures.size());
    return text;
}

}  // namespace

// The forms are tried from the most special to the plainest: JSON of a stopped pull, JSON of any
// other, the lines of a dry run, and last the list of names.
std::string format_pull(const PullResult& result, bool json) {
    if (result.stopped && json) {
        auto file = [](const PulledFile& f) {
            return fmt::format("{{\"name\":{},\"bytes\":{}}}", json_string(f.name), f.bytes);
        };
        return fmt::format(
            "{{\"skin\":{},\"dir\":{},\"status\":\"stopped\",\"total\":{},\"written\":{},\"unanswered\":{},"
            "\"not_read\":{},\"failed\":{}}}\n",
            json_string(result.skin), json_string(result.dir), result.total, json_array(result.written, file),
            result.unanswered, result.not_read, json_failures(result.failures));
    }
    if (json) {
        auto file = [](const PulledFile& f) {
            return fmt::format("{{\"name\":{},\"bytes\":{},\"action\":{}}}", json_string(f.name), f.bytes,
                               json_string(outcome_word(f.outcome)));
        };
        // The member is left out, not set to false, when files were really written. Its trailing
        // comma belongs to the piece, so that an empty piece leaves valid JSON.
        const std::string dry_run = result.dry_run ? "\"dry_run\":true," : "";
        return fmt::format(
            "{{\"skin\":{},\"dir\":{},{}\"status\":{},\"total\":{},\"written\":{},\"kept\":{},\"failed\":{}}}\n",
            json_string(result.skin), json_string(result.dir), dry_run, json_string(pull_status_text(result)),
            result.total, json_array(result.written, file), json_array(result.kept, json_string),
            json_failures(result.failures));
    }
    if (result.dry_run) return format_pull_plan(result);
    std::string text;
    for (const PulledFile& f : result.written) text += terminal_text(f.name) + "\n";
    // This line comes after the names. With 3 files in, 10 in total, 2 unanswered and 5 not read
    // it says "stopped: 3/10 files downloaded, 2 unanswered, 5 not read, 0 errors".
    if (result.stopped)
        text += fmt::format("stopped: {}/{} files downloaded, {} unanswered, {} not read, {} errors\n",
                            result.written.size(), result.total, result.unanswered, result.not_read,
                            result.failures.size());
    return text;
}

std::string format_verify_problem(const VerifyProblem& problem) {
    // The line is put together by verify_problem_line, so the fields are escaped before that call,
    // and on a copy: the caller's problem keeps its raw text.
    VerifyProblem shown = problem;
    shown.name = terminal_text(problem.name);
    shown.error = terminal_text(problem.error);  // often the server's text
    return verify_problem_line(shown) + "\n";
}

namespace {

// Picks the problems of one kind and keeps the order in which the report has them.
std::string json_names(const std::vector<VerifyProblem>& problems, VerifyProblem::Kind kind) {
    std::vector<std::string> names;
    for (const VerifyProblem& p : problems)
        if (p.kind == kind) names.push_back(p.name);
    return json_array(names, json_string);
}

std::string json_differences(const std::vector<VerifyProblem>& problems) {
    // Pointers save copying the records. They stay valid because `problems` is not changed before
    // the array text is built.
    std::vector<const VerifyProblem*> differ;
    for (const VerifyProblem& p : problems)
        if (p.kind == VerifyProblem::Kind::Differs) differ.push_back(&p);
    return json_array(differ, [](const VerifyProblem* p) {
        return fmt::format("{{\"name\":{},\"offset\":{},\"server_size\":{},\"local_size\":{}}}", json_string(p->name),
                           p->offset ? std::to_string(*p->offset) : std::string("null"), p->server_size, p->local_size);
    });
}

// Turned into FileFailure so that the failed list of a verify has the same objects as that of a
// deploy or a pull.
std::string json_verify_failures(const std::vector<VerifyProblem>& problems) {
    std::vector<FileFailure> failures;
    for (const VerifyProblem& p : problems)
        if (p.kind == VerifyProblem::Kind::Failed) failures.push_back({p.name, p.error});
    return json_failures(failures);
}

// Both forms of a plan give their totals in this order, and a kind missing from the array would be
// missing from the totals.
constexpr std::array PLAN_KINDS{PlanKind::New,        PlanKind::Changed, PlanKind::Unchanged, PlanKind::Excluded,
                                PlanKind::ServerOnly, PlanKind::Skipped, PlanKind::Remove};

// The kinds the totals count: skipped entries (links, FIFOs, what vanished)
// and removals (--delete) only when there are any, as most plans have none.
std::vector<PlanKind> totalled_kinds(const DeployPlan& plan) {
    std::vector<PlanKind> kinds;
    for (const PlanKind kind : PLAN_KINDS) {
        // The other five kinds are listed even at zero. A plan with 2 removals and nothing skipped
        // thus gets six totals, with Remove last.
        const bool only_when_any = kind == PlanKind::Skipped || kind == PlanKind::Remove;
        if (!only_when_any || count_kind(plan, kind) > 0) kinds.push_back(kind);
    }
    return kinds;
}

constexpr std::string_view SERVER_ONLY_NOTE = "server-only files stay on the server (deploy --delete removes them)";

std::string plan_json(std::string_view skin, const DeployPlan& plan, bool skin_exists) {
    auto file = [](const PlannedFile& f) {
        return fmt::format("{{\"name\":{},\"kind\":{},\"reason\":{},\"size\":{},\"upload\":{}}}", json_string(f.name),
                           json_string(plan_kind_word(f.kind)), json_string(f.reason), f.size, f.upload);
    };
    std::string totals;
    // Each total ends in a comma, which is right even for the last one, as "upload" always follows
    // it in the object.
    for (const PlanKind kind : totalled_kinds(plan))
        totals += fmt::format("{}:{},", json_string(plan_kind_word(kind)), count_kind(plan, kind));
    // In the totals, {{{} is a literal brace followed by the placeholder for the pieces built
    // above. fmt prints a bool as true or false, which is also how JSON writes it.
    return fmt::format(
        "{{\"skin\":{},\"skin_exists\":{},\"changed_only\":{},\"files\":{},\"totals\":{{{}\"upload\":{}}},"
        "\"note\":{}}}\n",
        json_string(skin), skin_exists, plan.changed_only, json_array(plan.files, file), totals, count_uploads(plan),
        json_string(SERVER_ONLY_NOTE));
}

}  // namespace

// `strict` matters only to the JSON: it goes into the verdict and is repeated beside it, so a
// reader knows by which rule "passed" was decided.
std::string format_verify(const VerifyReport& report, bool strict, bool json) {
    const VerifyCounts& c = report.counts;
    if (!json) return verify_counts_line(c) + "\n";
    // The last placeholder takes the members of a stopped run. They come at the end of the object,
    // so that piece starts with a comma instead of ending in one.
    return fmt::format(
        "{{\"skin\":{},\"dir\":{},\"passed\":{},\"strict\":{},\"files\":{},\"matched\":{},"
        "\"differ\":{},\"missing\":{},\"server_only\":{},\"failed\":{}{}}}\n",
        json_string(report.skin), json_string(report.dir), verify_passed(c, strict), strict, c.files, c.matched,
        json_differences(report.problems), json_names(report.problems, VerifyProblem::Kind::Missing),
        json_names(report.problems, VerifyProblem::Kind::ServerOnly), json_verify_failures(report.problems),
        c.stopped ? fmt::format(",\"stopped\":true,\"unanswered\":{},\"not_read\":{}", c.unanswered, c.not_read)
                  : std::string());
}

std::string format_plan(std::string_view skin, const DeployPlan& plan, bool skin_exists, bool json) {
    if (json) return plan_json(skin, plan, skin_exists);
    std::string text;
    for (const PlannedFile& f : plan.files)
        text += fmt::format("{}\t{}\t{}\n", plan_kind_word(f.kind), terminal_text(f.name), terminal_text(f.reason));
    std::string totals;
    for (const PlanKind kind : totalled_kinds(plan)) {
        // Here the separator goes before each total but the first, as nothing follows the last one
        // on the line.
        if (!totals.empty()) totals += ", ";
        totals += fmt::format("{} {}", count_kind(plan, kind), plan_kind_word(kind));
    }
    text += "total: " + totals + "\n";
    // The base of "would upload N of M": excluded, skipped, server-only and removed entries are
    // not in it. With 2 new, 3 changed and 95 unchanged files M is 100.
    const std::uint64_t local = count_kind(plan, PlanKind::New) + count_kind(plan, PlanKind::Changed) +
                                count_kind(plan, PlanKind::Unchanged);
    text += fmt::format("would upload {} of {} files{}\n", count_uploads(plan), local,
                        plan.changed_only ? " (--changed: new and changed only)" : "");
    if (!skin_exists)
        text += fmt::format("skin {} does not exist yet: the deploy would create it\n", terminal_text(skin));
    // The text gives the note only when the plan has server-only files, while the JSON carries it
    // each time.
    if (count_kind(plan, PlanKind::ServerOnly) > 0) text += std::string(SERVER_ONLY_NOTE) + "\n";
    if (const std::uint64_t removals = count_kind(plan, PlanKind::Remove); removals > 0)
        text += fmt::format("would remove {} server files not in the folder once every upload succeeded\n", removals);
    return text;
}

}  // namespace pelter
