/*
 * Carries out one command with the settings already in CommandContext and turns the job's events
 * into text and an exit status. run_command is the way in: where a job can be stopped midway it
 * first sets up the signal watch, then run_named picks the runner. The runners here hand the
 * engine's job an event sink, let it run to its end, and only then work out the status from what
 * the events left behind. Results go through write_result and failures through report_failure, so
 * a caller that sums up several targets can redirect both by setting pointers in the context.
 */
#include "apps/pelter/commands.hpp"

#include "apps/pelter/deploy_printer.hpp"
#include "apps/pelter/output.hpp"
#include "apps/pelter/plan_printer.hpp"
#include "apps/pelter/publish_command.hpp"
#include "apps/pelter/verify.hpp"
#include "apps/pelter/watch_command.hpp"
#include "engine/browse_jobs.hpp"
#include "engine/defaults_jobs.hpp"
#include "engine/deploy_job.hpp"
#include "engine/plan_job.hpp"
#include "engine/pull_job.hpp"
#include "engine/recorded_deploy_job.hpp"
#include "engine/verify_job.hpp"
#include "runtime/job_guard.hpp"
#include "text/event_text.hpp"

#include <utility>

#include <fmt/format.h>

namespace pelter {

namespace {

// Runs a create or clear-cache deploy on this thread.
int run_skin_step(CommandContext& context, DeployKind kind) {
    DeployPrinter printer(context, false,
                          kind == DeployKind::CreateSkin ? DeployResult::Of::Create : DeployResult::Of::ClearCache);
    // The sink refers to the printer, which must therefore be declared first and outlive the job's
    // call.
    const EventSink<DeployEvent> events([&](const DeployEvent& event) { printer.print(context, event); });
    call_guarded(events, [&] { run_deploy(DeployRequest{.job = context.settings, .kind = kind}, events); });
    return printer.finish(context);
}

// A full deploy that keeps the record up to date, with --changed only what
// changed, with --verify read back once it has ended.
int run_full_deploy(CommandContext& context, bool changed_only, bool verify) {
    DeployPrinter printer(context, changed_only, DeployResult::Of::Deploy);
    const EventSink<RecordedDeployEvent> events(
        [&](const RecordedDeployEvent& event) { printer.print(context, event); });
    const RecordedDeployRequest request{.job = context.settings, .changed_only = changed_only, .read_back = verify};
    // The token comes from the interruption that run_command put in the context, so this must run
    // while that pointer is set.
    call_guarded(events, [&] { run_recorded_deploy(request, events, interruption_stop(context)); });
    return printer.finish(context);
}

// The plan job takes no stop token, which is why stops_on_signal leaves a dry run to the signals'
// usual effect.
int run_dry_run(CommandContext& context, bool changed_only) {
    PlanPrinter printer;
    const EventSink<PlanEvent> events([&](const PlanEvent& event) { printer.print(context, event); });
    call_guarded(events, [&] { run_plan({.job = context.settings, .changed_only = changed_only}, events); });
    return printer.finish(context);
}

// Runs one browse or defaults job and gives its single event.
template <class Body, class... Inputs>
JobEvent run_job(Body body, Inputs&&... inputs) {
    // Only the first event counts; later ones are dropped. A job that sends none gets a Failed
    // event made up below, so callers can rely on having one to look at.
    std::optional<JobEvent> first;
    const EventSink<JobEvent> events([&first](JobEvent event) {
        if (!first) first = std::move(event);
    });
    call_guarded(events, [&] { body(events, std::forward<Inputs>(inputs)...); });
    if (!first) return JobEvent{JobEvent::Failed{make_error(ErrorKind::Internal, "the job ended without a result")}};
    return std::move(*first);
}

// Logs the result line and hands the result to `print`, or reports the failure.
template <class Result, class Print>
int finish_job(CommandContext& context, JobEvent event, Print print) {
    // Checked before the log line, so that a failed job is told by report_failure's "error: " line
    // and not also as progress.
    if (auto* failed = std::get_if<JobEvent::Failed>(&event.value)) return report_failure(context, failed->error);
    progress_line(context.progress, job_event_line(event));
    auto* result = std::get_if<Result>(&event.value);
    // Neither a failure nor the type this command waits for: the runner and its job do not match,
    // which is an internal error and not the operator's.
    if (result == nullptr)
        return report_failure(context, "unexpected result from the server job", FailureKind::Internal);
    print(*result);
    return EXIT_OK;
}

int run_skins(CommandContext& context) {
    // Told before the job starts, so the wait for the server has a line to explain it.
    progress_line(context.progress, list_skins_start_line());
    return finish_job<JobEvent::Skins>(
        context, run_job(run_list_skins_job, context.settings),
        [&](const JobEvent::Skins& r) { write_result(context, format_skins(r.names, context.json)); });
}

int run_files(CommandContext& context) {
    progress_line(context.progress, list_files_start_line(context.settings.skin_name));
    return finish_job<JobEvent::Files>(
        context, run_job(run_list_files_job, context.settings), [&](const JobEvent::Files& r) {
            write_result(context, format_files(context.settings.skin_name, r.files, context.json));
        });
}

int run_cat(CommandContext& context, const std::string& file_name) {
    progress_line(context.progress, read_file_start_line(file_name));
    return finish_job<JobEvent::FileContent>(
        context, run_job(run_read_file_job, file_name, context.settings), [&](const JobEvent::FileContent& r) {
            if (context.json) {
                write_result(context, format_file_json(context.settings.skin_name, r.name, r.bytes));
            } else {
                // The bytes go out as they are, with no added newline and no terminal_text, so
                // that redirected output equals the file. The explicit size keeps zero bytes from
                // cutting it short.
                write_result(context, {reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size()});
            }
        });
}

// Loading and setting defaults both end in a Defaults event, so both commands share this last
// step.
int print_defaults(CommandContext& context, JobEvent event) {
    return finish_job<JobEvent::Defaults>(context, std::move(event), [&](const JobEvent::Defaults& r) {
        write_result(context, format_defaults(r.defaults, context.json));
    });
}

int run_defaults(CommandContext& context) {
    progress_line(context.progress, load_defaults_start_line());
    return print_defaults(context, run_job(run_load_defaults_job, context.settings));
}

int run_set_default(CommandContext& context, const std::optional<std::string>& domain) {
    const std::string& skin = context.settings.skin_name;
    progress_line(context.progress, set_default_start_line(domain, skin));
    // An absent domain is passed on as such, to the start line and the job alike; no default is
    // filled in here.
    return print_defaults(context, run_job(run_set_default_job, skin, domain, context.settings));
}

// Kept files are told even with --quiet, like warnings: a pull that leaves
// the operator's edits in place must never look like a complete one.
void tell_kept(CommandContext& context, const std::string& name) {
    progress_note(context.progress, terminal_text(pull_outcome_line(PullOutcome::Kept, name)));
}

// The pull's lines as its events come; the result at the end.
struct PullPrinter {
    PullRule rule;
    PullResult result{};
    // Once set, finish reports it and writes no result, whatever else was collected.
    std::optional<Error> failure{};
    // Set by Done and by Stopped: either one means that the result is complete enough to print.
    bool done = false;
    std::string in_transit{};  // the bar counts the files written, not those asked for

    // Collects each event into the result and shows it. Branches that return have told their event
    // elsewhere or leave it to the result; the others fall through to pull_event_line, which may
    // give no line.
    void print(CommandContext& context, const PullEvent& event) {
        progress_tick(context.progress);
        const PullEvent::Variant& value = event.value;
        if (auto* failed = std::get_if<PullEvent::Failed>(&value)) {
            failure = failed->error;  // the final "error: " line
            return;
        }
        if (auto* reading = std::get_if<PullEvent::Reading>(&value)) {
            in_transit = reading->name;
            progress_file(context.progress, in_transit, result.written.size(), reading->total);
        } else if (auto* written = std::get_if<PullEvent::Written>(&value)) {
            result.written.push_back({written->name, written->bytes, written->outcome});
            // The total is the one the bar was last given, by a Reading event. With 3 files
            // written and a fourth being read the bar stands at 3, and moves to 4 only here.
            progress_file(context.progress, in_transit, result.written.size(), context.progress.latest.total);
            if (rule.dry_run) return;  // the plan on standard output tells it
        } else if (auto* kept = std::get_if<PullEvent::Kept>(&value)) {
            result.kept.push_back(kept->name);
            // In a dry run nothing is noted now; the kept name still reaches the printed plan
            // through the result.
            if (!rule.dry_run) tell_kept(context, kept->name);
            return;
        } else if (auto* stop = std::get_if<PullEvent::Stopped>(&value)) {
            result.total = stop->counts.total;
            result.stopped = true;
            result.unanswered = stop->unanswered;
            result.not_read = stop->not_read;
            done = true;
        } else if (auto* file_failed = std::get_if<PullEvent::FileFailed>(&value)) {
            result.failures.push_back({file_failed->name, error_text(file_failed->error)});
        } else if (auto* end = std::get_if<PullEvent::Done>(&value)) {
            result.total = end->total;
            done = true;
            if (rule.dry_run) return;  // nothing was downloaded into the folder
            // Done has a line of its own here, so the return keeps pull_event_line from adding a
            // second.
            progress_line(context.progress, terminal_done_line(*end));
            return;
        }
        if (auto line = pull_event_line(event, context.settings.skin_name, connecting_to(context.settings)))
            progress_line(context.progress, *line);
    }

    // To be called after the job has ended. A failure comes first, then a missing end, then the
    // result; a stopped pull still prints what it wrote before giving the signal's status.
    // Otherwise one failed or kept file is enough for EXIT_PARTIAL: 5 written and 1 kept gives 2,
    // 5 written and none kept gives 0. Kept files count in a dry run too.
    int finish(CommandContext& context) {
        progress_clear(context.progress);
        if (failure) return report_failure(context, *failure);
        if (!done) return report_failure(context, "the pull ended without a result", FailureKind::Internal);
        write_result(context, format_pull(result, context.json));
        if (result.stopped) return stopped_status(context);
        return result.failures.empty() && result.kept.empty() ? EXIT_OK : EXIT_PARTIAL;
    }
};

// Prints what the pull wrote (or, for a dry run, what it would write,
// overwrite and keep).
int run_pull_command(CommandContext& context, const std::string& dir, PullRule rule) {
    // The same rule goes to the printer and to the job, so that what is printed as a plan is also
    // run as one.
    PullPrinter printer{.rule = rule};
    printer.result.skin = context.settings.skin_name;
    printer.result.dir = dir;
    printer.result.dry_run = rule.dry_run;
    const EventSink<PullEvent> events([&](const PullEvent& event) { printer.print(context, event); });
    call_guarded(events, [&] {
        run_pull({.job = context.settings, .dir = dir, .rule = rule}, events, interruption_stop(context));
    });
    return printer.finish(context);
}

// Problems are written as they are found; the summary (or the JSON) at the end.
int run_verify_command(CommandContext& context, bool strict) {
    // strict goes to the printer alone: the job's request is the same with and without it.
    VerifyPrinter printer{.strict = strict};
    const EventSink<VerifyEvent> events([&](const VerifyEvent& event) { printer.print(context, event); });
    const VerifyRequest request{.job = context.settings, .dir = context.settings.source_dir};
    call_guarded(events, [&] { run_verify(request, events, interruption_stop(context)); });
    return printer.finish(context);
}

}  // namespace

std::string connecting_to(const JobRequest& settings) {
    return server_address_text(settings.server, settings.port, settings.tls);
}

// Kept text is appended, so several writes add up. A failed fwrite is not reported here; it leaves
// the stream's error flag set, which main's finish_output checks after the command.
void write_result(CommandContext& context, std::string_view text) {
    if (context.result_text != nullptr) {
        context.result_text->append(text);
        return;
    }
    // Nothing to write is no call: an empty view's data() may be null, which fwrite must not get.
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), context.out);
}

// Shown even with --quiet, like the other warnings: the operator should
// know when the record cannot do its part.
void write_warnings(CommandContext& context, const std::vector<std::string>& warnings) {
    for (const std::string& warning : warnings) progress_note(context.progress, "warning: " + terminal_text(warning));
}

// The outcome and the JSON object get the message as it came; only the terminal's copy goes
// through terminal_text. With an outcome set the JSON object is left out, since the summary of
// several targets tells the failure. The status is EXIT_FAILED for every kind, so a caller that
// wants another must replace it, as DeployPrinter does for a refused removal.
int report_failure(CommandContext& context, std::string_view message, FailureKind kind) {
    if (context.outcome) context.outcome->failure = std::string(message);
    progress_note(context.progress, "error: " + terminal_text(message));  // often the server's text
    if (context.json && context.outcome == nullptr) write_result(context, format_failure_json(kind, message));
    return EXIT_FAILED;
}

int report_failure(CommandContext& context, const Error& error) {
    // The kind is derived from the error; the text overload would otherwise fall back to
    // FailureKind::Input.
    return report_failure(context, error_text(error), failure_kind(error.kind));
}

std::stop_token interruption_stop(const CommandContext& context) {
    // A default-made stop_token never reports a stop, so without an interruption the job simply
    // runs to its end.
    return context.interruption != nullptr ? context.interruption->stop.get_token() : std::stop_token();
}

int stopped_status(const CommandContext& context) {
    // Zero stands for no signal seen. SIGINT is 2 and gives 130, SIGTERM is 15 and gives 143; a
    // job stopped without a signal gives EXIT_FAILED.
    const int signal = context.interruption != nullptr ? context.interruption->signal.load() : 0;
    return signal != 0 ? interrupted_status(signal) : EXIT_FAILED;
}

namespace {

// The commands whose jobs a signal stops cleanly, so that they can say what
// the server has: the transfers and the watch.
bool stops_on_signal(CommandName command, const Arguments& args) {
    // A command answered with false here gets no watch from run_command, so a signal ends the
    // process at once. Return true only for a command whose job is given interruption_stop, or
    // Ctrl-C would be swallowed without stopping anything.
    switch (command) {
        case CommandName::Deploy: return !args.dry_run;
        case CommandName::Publish: return args.verify;  // its comparison reads the whole skin
        case CommandName::Pull:
        case CommandName::Verify:
        case CommandName::Watch: return true;
        default: return false;
    }
}

int run_named(CommandName command, const Arguments& args, CommandContext& context);

}  // namespace

int run_command(CommandName command, const Arguments& args, CommandContext& context) {
    // An interruption already in the context belongs to the caller, who watches the signals for
    // it; a second watch here would compete for the same signals.
    if (context.interruption != nullptr || !stops_on_signal(command, args)) return run_named(command, args, context);
    // Before the job's thread, which inherits the blocked signals.
    Interruption interruption;
    // Declared after the interruption and so destroyed before it: the watch's destructor joins the
    // thread that calls into the interruption.
    InterruptWatch watch([&interruption](int signal) { interruption(signal); });
    context.interruption = &interruption;
    const int status = run_named(command, args, context);
    // The interruption ends with this function, so the context must not keep pointing at it. The
    // runner has already turned the signal into its status by now.
    context.interruption = nullptr;
    return status;
}

namespace {

int run_named(CommandName command, const Arguments& args, CommandContext& context) {
    switch (command) {
        case CommandName::Deploy:
            return args.dry_run ? run_dry_run(context, args.changed)
                                : run_full_deploy(context, args.changed, args.verify);
        case CommandName::Create: return run_skin_step(context, DeployKind::CreateSkin);
        case CommandName::ClearCache: return run_skin_step(context, DeployKind::ClearCache);
        case CommandName::Skins: return run_skins(context);
        case CommandName::Files: return run_files(context);
        // Needs the completed operands: main fills those left out with full_operands before it
        // calls run_command, and the index is not checked here.
        case CommandName::Cat: return run_cat(context, args.operands[1]);
        case CommandName::Defaults: return run_defaults(context);
        case CommandName::SetDefault: return run_set_default(context, args.domain);
        case CommandName::Publish:
            return args.verify ? run_verified_publish(context, args.domains) : run_publish(context, args.domains);
        case CommandName::Rollback: return run_rollback(context, args.domains);
        case CommandName::History: return run_history(context);
        case CommandName::Pull:
            // The folder is the second operand, also taken from the completed list.
            return run_pull_command(context, args.operands[1], PullRule{.force = args.force, .dry_run = args.dry_run});
        case CommandName::Verify: return run_verify_command(context, args.strict);
        case CommandName::Targets: break;  // reads only the targets file: main's
        case CommandName::Watch: return run_watch(context, args.debounce);
    }
    // Reached for Targets, which main handles before it gets here; nothing is written.
    return EXIT_FAILED;
}

}  // namespace

}  // namespace pelter
