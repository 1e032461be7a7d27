#include "apps/pelter/commands.hpp"

#include "apps/pelter/changed_deploy.hpp"
#include "text/event_text.hpp"
#include "runtime/job_guard.hpp"
#include "local/source_walk.hpp"
#include "engine/deploy_job.hpp"
#include "engine/browse_jobs.hpp"
#include "engine/defaults_jobs.hpp"
#include "apps/pelter/output.hpp"
#include "apps/pelter/publish_command.hpp"
#include "engine/pull_job.hpp"
#include "apps/pelter/verify.hpp"
#include "apps/pelter/watch_command.hpp"

#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace pelter {

namespace {

// Nothing to write is no call: an empty view's data() may be null, which fwrite must not get.
void write_out(CommandContext& context, std::string_view text) {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), context.out);
}

// The job's next event, or none once it has ended. While the bar waits for its
// next drawing this thread sleeps until then (or until the job ends) and the
// events gather meanwhile, to be taken in one batch in their order: a fast
// deploy then does not wake it once a file.
template <class Event>
std::optional<Event> next_event(Receiver<Event>& receiver, Progress& progress) {
    for (;;) {
        if (auto event = receiver.try_receive()) return event;
        auto due = progress_due(progress);
        if (!due || receiver.wait_until_ended(*due)) return receiver.receive();
        progress_tick(progress);
    }
}

// A read back runs on this thread: an exception (no memory for a file) fails it like its errors.
std::expected<VerifyReport, Error> guarded_verify(CommandContext& context, const std::string& dir,
                                                        const std::function<void(const VerifyProblem&)>& on_problem,
                                                        const std::set<std::string>* only = nullptr) {
    try {
        return verify_skin(context.settings, dir, context.progress, on_problem, only, interruption_stop(context));
    } catch (...) {
        return std::unexpected(job_exception_error(std::current_exception()));
    }
}

// Why a file read back after its upload is a failed file.
std::string read_back_error(const VerifyProblem& problem) {
    switch (problem.kind) {
        case VerifyProblem::Kind::Differs:
            if (problem.offset) return fmt::format("read back: first difference at byte {}", *problem.offset);
            return fmt::format("read back: {} bytes on the server, {} in the folder", problem.server_size,
                               problem.local_size);
        case VerifyProblem::Kind::Missing: return "read back: not on the server";
        case VerifyProblem::Kind::ServerOnly: return "read back: not in the folder";
        case VerifyProblem::Kind::Failed: return "read back: " + problem.error;
    }
    return "read back failed";
}

// After the deploy has ended, cache cleared and all: the deploy job stays the
// window's, untouched, and the read-back sees the files as the skin's users
// will from now on. Each file that does not read back as uploaded becomes a
// failed file of the deploy.
// `not_as_stored` hears of each such file.
using NotAsStored = std::function<void(const std::string& name)>;

std::expected<void, Error> read_back(CommandContext& context, const std::set<std::string>& stored,
                                           DeployResult& result, const NotAsStored& not_as_stored) {
    progress_line(context.progress,
                  fmt::format("Reading back {} uploaded files...", stored.size()));
    auto report = guarded_verify(context, context.settings.source_dir, [&](const VerifyProblem& problem) {
        FileFailure failure{problem.name, read_back_error(problem)};
        progress_line(context.progress, "FAIL " + failure.name + ": " + failure.error);
        if (not_as_stored) not_as_stored(failure.name);
        result.failures.push_back(std::move(failure));
        ++result.errors;
        if (result.uploaded > 0 && problem.kind != VerifyProblem::Kind::Failed) --result.uploaded;
    }, &stored);
    if (!report) return std::unexpected(in_step(std::move(report.error()), "read back"));
    progress_line(context.progress, fmt::format("Read back {}/{} files as uploaded", report->counts.matched,
                                                report->counts.files));
    return {};
}

// Follows a deploy job's events until the last and prints its result; with
// `verify`, reads back what it stored first.
int follow_deploy(CommandContext& context, Receiver<DeployEvent>& receiver, bool changed_only, bool verify,
                  const NotAsStored& not_as_stored = {}, DeployResult::Of of = DeployResult::Of::Deploy) {
    DeployResult result;
    result.of = of;
    result.skin = context.settings.skin_name;
    result.changed_only = changed_only;
    std::set<std::string> stored;
    std::optional<Error> failure;
    bool done = false;
    // The bar counts the files the server has stored, not those sent.
    std::uint64_t stored_count = 0;
    std::string in_transit;
    while (auto event = next_event(receiver, context.progress)) {
        const DeployEvent::Variant& value = event->value;
        if (auto* failed = std::get_if<DeployEvent::Failed>(&value)) {
            // Shown as the final "error: " line rather than the window's log line.
            failure = failed->error;
            continue;
        }
        if (auto* uploading = std::get_if<DeployEvent::Uploading>(&value)) {
            in_transit = uploading->name;
            progress_file(context.progress, in_transit, stored_count, uploading->total);
        } else if (auto* file_stored = std::get_if<DeployEvent::Stored>(&value)) {
            if (verify) stored.insert(file_stored->name);
            progress_file(context.progress, in_transit, ++stored_count, context.progress.latest.total);
        } else if (auto* excluded = std::get_if<DeployEvent::Excluded>(&value)) {
            result.excluded_files = excluded->files;
            result.excluded_folders = excluded->folders;
        } else if (auto* skipped = std::get_if<DeployEvent::Skipped>(&value)) {
            // Counted in the errors of the result too: a failed file of its own.
            if (skipped->entry.reason == SkipReason::Vanished)
                result.failures.push_back({skipped->entry.name, "vanished"});
        } else if (auto* file_failed = std::get_if<DeployEvent::FileFailed>(&value)) {
            result.failures.push_back({file_failed->name, error_text(file_failed->error)});
        } else if (auto* end = std::get_if<DeployEvent::Done>(&value)) {
            result.uploaded = end->uploaded;
            result.total = end->total;
            result.bytes = end->bytes;
            result.errors = end->errors;
            result.unchanged = end->unchanged;
            done = true;
        } else if (auto* stop = std::get_if<DeployEvent::Stopped>(&value)) {
            result.uploaded = stop->counts.uploaded;
            result.total = stop->counts.total;
            result.bytes = stop->counts.bytes;
            result.errors = stop->counts.errors;
            result.unchanged = stop->counts.unchanged;
            result.stopped = true;
            result.unconfirmed = stop->unconfirmed;
            result.not_sent = stop->not_sent;
            done = true;
        }
        if (auto* end = std::get_if<DeployEvent::Done>(&value)) {
            progress_line(context.progress, terminal_done_line(*end));
        } else if (auto line = deploy_event_line(*event, context.settings.skin_name, connecting_to(context.settings))) {
            progress_line(context.progress, *line);
        }
    }
    progress_clear(context.progress);
    if (failure) return report_failure(context, *failure);
    if (!done) return report_failure(context, "the deploy ended without a result", FailureKind::Internal);
    if (result.stopped) {
        // Not read back: a stop means nothing more goes to the server.
        if (context.outcome) context.outcome->result = result;
        write_out(context, format_deploy(result, context.json));
        return stopped_status(context);
    }
    if (verify) {
        if (auto checked = read_back(context, stored, result, not_as_stored); !checked)
            return report_failure(context, checked.error());
        progress_clear(context.progress);
        // A read-back a signal cut short: the deploy's result, and the signal's status.
        if (interruption_stop(context).stop_requested()) {
            if (context.outcome) context.outcome->result = result;
            write_out(context, format_deploy(result, context.json));
            return stopped_status(context);
        }
    }
    if (context.outcome) context.outcome->result = result;
    write_out(context, format_deploy(result, context.json));
    return result.errors == 0 ? EXIT_OK : EXIT_PARTIAL;
}

// Runs a create or clear-cache job on a worker thread.
int run_deploy(CommandContext& context, DeployKind kind) {
    auto [sender, receiver] = make_channel<DeployEvent>();
    std::jthread worker(guarded_entry([](const DeployRequest& request, const EventSink<DeployEvent>& events,
                                         std::stop_token stop) { run_deploy(request, events, stop); },
                                      std::move(sender), DeployRequest{context.settings, kind}));
    return follow_deploy(context, receiver, false, false, {},
                         kind == DeployKind::CreateSkin ? DeployResult::Of::Create : DeployResult::Of::ClearCache);
}

// Shown even with --quiet, like the other warnings: the operator should
// know when the record cannot do its part.
void write_warnings(CommandContext& context, const std::vector<std::string>& warnings) {
    for (const std::string& warning : warnings) {
        progress_clear(context.progress);
        const std::string line = fmt::format("warning: {}\n", terminal_text(warning));
        std::fwrite(line.data(), 1, line.size(), context.progress.stream);
    }
}

// A full deploy that keeps the record up to date as the server confirms
// stores, and with --changed uploads only what the record and the skin's
// list say has changed. It holds the record's lock from before loading it
// until after the last save: another run of the same key waits for it.
int run_full_deploy(CommandContext& context, bool changed_only, bool verify) {
    auto opened = open_kept_record(context.settings, {.waiting = [&context](const std::string& line) {
                                       // Even with --quiet: a wait of up to a minute must not look like a hang.
                                       progress_clear(context.progress);
                                       const std::string shown = line + "\n";
                                       std::fwrite(shown.data(), 1, shown.size(), context.progress.stream);
                                       std::fflush(context.progress.stream);
                                   }});
    if (!opened) return report_failure(context, opened.error());
    KeptRecord& kept = *opened;
    write_warnings(context, std::exchange(kept.warnings, {}));
    DeployHooks hooks;
    hooks.walked = context.walked;
    hooks.confirmed = [&kept](const UploadItem& item, std::uint64_t size, const std::string& sha256) {
        keep_confirmed(kept, item.name, {size, sha256});
    };
    if (changed_only) {
        hooks.choose = [&kept, skin = context.settings.skin_name](Session& session,
                                                                  const std::vector<UploadItem>& items) {
            return choose_changed(session, skin, items, kept.files);
        };
    }
    auto [sender, receiver] = make_channel<DeployEvent>();
    std::jthread worker(guarded_entry([](const DeployRequest& request, const EventSink<DeployEvent>& events,
                                         std::stop_token stop) { run_deploy(request, events, stop); },
                                      std::move(sender), DeployRequest{context.settings, DeployKind::Full, hooks},
                                      interruption_stop(context)));
    // A file that does not read back as stored leaves the record, so that the
    // next --changed uploads it again.
    const int status = follow_deploy(context, receiver, changed_only, verify,
                                     [&kept](const std::string& name) { kept.files.erase(name); });
    worker.join();  // the hooks are done with the record
    save_kept_record(kept);
    write_warnings(context, kept.warnings);
    return status;
}

int run_dry_run(CommandContext& context, bool changed_only) {
    std::vector<std::string> warnings;
    auto planned = plan_deploy(context.settings, changed_only, context.progress, warnings);
    write_warnings(context, warnings);
    progress_clear(context.progress);
    if (!planned) return report_failure(context, planned.error());
    write_out(context, format_plan(context.settings.skin_name, planned->plan, planned->skin_exists, context.json));
    return EXIT_OK;
}

// Runs one browse or defaults job and gives its single event.
template <class Body, class... Inputs>
JobEvent run_job(Body body, Inputs&&... inputs) {
    auto [sender, receiver] = make_channel<JobEvent>();
    std::jthread worker(guarded_job(body, std::move(sender), std::forward<Inputs>(inputs)...));
    auto event = receiver.receive();
    if (!event) return JobEvent{JobEvent::Failed{make_error(ErrorKind::Internal, "the job ended without a result")}};
    return std::move(*event);
}

// Logs the result line and hands the result to `print`, or reports the failure.
template <class Result, class Print>
int finish_job(CommandContext& context, JobEvent event, Print print) {
    if (auto* failed = std::get_if<JobEvent::Failed>(&event.value))
        return report_failure(context, failed->error);
    progress_line(context.progress, job_event_line(event));
    auto* result = std::get_if<Result>(&event.value);
    if (result == nullptr) return report_failure(context, "unexpected result from the server job", FailureKind::Internal);
    print(*result);
    return EXIT_OK;
}

int run_skins(CommandContext& context) {
    progress_line(context.progress, list_skins_start_line());
    return finish_job<JobEvent::Skins>(
        context, run_job(run_list_skins_job, context.settings),
        [&](const JobEvent::Skins& r) { write_out(context, format_skins(r.names, context.json)); });
}

int run_files(CommandContext& context) {
    progress_line(context.progress, list_files_start_line(context.settings.skin_name));
    return finish_job<JobEvent::Files>(
        context, run_job(run_list_files_job, context.settings), [&](const JobEvent::Files& r) {
            write_out(context, format_files(context.settings.skin_name, r.files, context.json));
        });
}

int run_cat(CommandContext& context, const std::string& file_name) {
    progress_line(context.progress, read_file_start_line(file_name));
    return finish_job<JobEvent::FileContent>(
        context, run_job(run_read_file_job, file_name, context.settings),
        [&](const JobEvent::FileContent& r) {
            if (context.json) {
                write_out(context, format_file_json(context.settings.skin_name, r.name, r.bytes));
            } else {
                write_out(context, {reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size()});
            }
        });
}

int print_defaults(CommandContext& context, JobEvent event) {
    return finish_job<JobEvent::Defaults>(context, std::move(event), [&](const JobEvent::Defaults& r) {
        write_out(context, format_defaults(r.defaults, context.json));
    });
}

int run_defaults(CommandContext& context) {
    progress_line(context.progress, load_defaults_start_line());
    return print_defaults(context, run_job(run_load_defaults_job, context.settings));
}

int run_set_default(CommandContext& context, const std::optional<std::string>& domain) {
    const std::string& skin = context.settings.skin_name;
    progress_line(context.progress, set_default_start_line(domain, skin));
    return print_defaults(context, run_job(run_set_default_job, skin, domain, context.settings));
}

// Kept files are told even with --quiet, like warnings: a pull that leaves
// the operator's edits in place must never look like a complete one.
void tell_kept(CommandContext& context, const std::string& name) {
    progress_clear(context.progress);
    const std::string line = terminal_text(pull_outcome_line(PullOutcome::Kept, name)) + "\n";
    std::fwrite(line.data(), 1, line.size(), context.progress.stream);
}

// Follows the pull job's events until the last and prints what it wrote (or,
// for a dry run, what it would write, overwrite and keep).
int run_pull(CommandContext& context, const std::string& dir, PullRule rule) {
    auto [sender, receiver] = make_channel<PullEvent>();
    std::jthread worker(guarded_entry([](const PullRequest& request, const EventSink<PullEvent>& events,
                                         std::stop_token stop) { run_pull(request, events, stop); },
                                      std::move(sender), PullRequest{context.settings, dir, rule},
                                      interruption_stop(context)));
    PullResult result;
    result.skin = context.settings.skin_name;
    result.dir = dir;
    result.dry_run = rule.dry_run;
    std::optional<Error> failure;
    bool done = false;
    std::string in_transit;  // the bar counts the files written, not those asked for
    while (auto event = next_event(receiver, context.progress)) {
        const PullEvent::Variant& value = event->value;
        if (auto* failed = std::get_if<PullEvent::Failed>(&value)) {
            failure = failed->error;  // the final "error: " line
            continue;
        }
        if (auto* reading = std::get_if<PullEvent::Reading>(&value)) {
            in_transit = reading->name;
            progress_file(context.progress, in_transit, result.written.size(), reading->total);
        } else if (auto* written = std::get_if<PullEvent::Written>(&value)) {
            result.written.push_back({written->name, written->bytes, written->outcome});
            progress_file(context.progress, in_transit, result.written.size(), context.progress.latest.total);
            if (rule.dry_run) continue;  // the plan on standard output tells it
        } else if (auto* kept = std::get_if<PullEvent::Kept>(&value)) {
            result.kept.push_back(kept->name);
            if (!rule.dry_run) tell_kept(context, kept->name);
            continue;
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
            if (rule.dry_run) continue;  // nothing was downloaded into the folder
        }
        if (auto* end = std::get_if<PullEvent::Done>(&value)) {
            progress_line(context.progress, terminal_done_line(*end));
        } else if (auto line = pull_event_line(*event, context.settings.skin_name, connecting_to(context.settings))) {
            progress_line(context.progress, *line);
        }
    }
    progress_clear(context.progress);
    if (failure) return report_failure(context, *failure);
    if (!done) return report_failure(context, "the pull ended without a result", FailureKind::Internal);
    write_out(context, format_pull(result, context.json));
    if (result.stopped) return stopped_status(context);
    return result.failures.empty() && result.kept.empty() ? EXIT_OK : EXIT_PARTIAL;
}

// Problems are written as they are found; the summary (or the JSON) at the end.
int run_verify(CommandContext& context, bool strict) {
    auto report = guarded_verify(context, context.settings.source_dir, [&](const VerifyProblem& problem) {
        if (!context.json) {
            progress_clear(context.progress);
            write_out(context, format_verify_problem(problem));
            std::fflush(context.out);
        }
    });
    progress_clear(context.progress);
    if (!report) return report_failure(context, report.error());
    write_out(context, format_verify(*report, strict, context.json));
    if (report->counts.stopped) return stopped_status(context);
    return verify_passed(report->counts, strict) ? EXIT_OK : EXIT_PARTIAL;
}

}  // namespace

std::string connecting_to(const JobRequest& settings) {
    return server_address_text(settings.server, settings.port, settings.tls);
}

int report_failure(CommandContext& context, std::string_view message, FailureKind kind) {
    if (context.outcome) context.outcome->failure = std::string(message);
    progress_clear(context.progress);
    std::string line = fmt::format("error: {}\n", terminal_text(message));  // often the server's text
    std::fwrite(line.data(), 1, line.size(), context.progress.stream);
    if (context.json && context.outcome == nullptr) write_out(context, format_failure_json(kind, message));
    return EXIT_FAILED;
}

int report_failure(CommandContext& context, const Error& error) {
    return report_failure(context, error_text(error), failure_kind(error.kind));
}

std::stop_token interruption_stop(const CommandContext& context) {
    return context.interruption != nullptr ? context.interruption->stop.get_token() : std::stop_token();
}

int stopped_status(const CommandContext& context) {
    const int signal = context.interruption != nullptr ? context.interruption->signal.load() : 0;
    return signal != 0 ? interrupted_status(signal) : EXIT_FAILED;
}

namespace {

// The commands whose jobs a signal stops cleanly, so that they can say what
// the server has: the transfers and the watch.
bool stops_on_signal(CommandName command, const Arguments& args) {
    switch (command) {
        case CommandName::Deploy: return !args.dry_run;
        case CommandName::Pull:
        case CommandName::Verify:
        case CommandName::Watch: return true;
        default: return false;
    }
}

int run_named(CommandName command, const Arguments& args, CommandContext& context);

}  // namespace

int run_command(CommandName command, const Arguments& args, CommandContext& context) {
    if (context.interruption != nullptr || !stops_on_signal(command, args)) return run_named(command, args, context);
    // Before the job's thread, which inherits the blocked signals.
    Interruption interruption;
    InterruptWatch watch([&interruption](int signal) { interruption(signal); });
    context.interruption = &interruption;
    const int status = run_named(command, args, context);
    context.interruption = nullptr;
    return status;
}

namespace {

int run_named(CommandName command, const Arguments& args, CommandContext& context) {
    switch (command) {
        case CommandName::Deploy:
            return args.dry_run ? run_dry_run(context, args.changed) : run_full_deploy(context, args.changed, args.verify);
        case CommandName::Create: return run_deploy(context, DeployKind::CreateSkin);
        case CommandName::ClearCache: return run_deploy(context, DeployKind::ClearCache);
        case CommandName::Skins: return run_skins(context);
        case CommandName::Files: return run_files(context);
        case CommandName::Cat: return run_cat(context, args.operands[1]);
        case CommandName::Defaults: return run_defaults(context);
        case CommandName::SetDefault: return run_set_default(context, args.domain);
        case CommandName::Publish: return run_publish(context, args.domains);
        case CommandName::Rollback: return run_rollback(context, args.domains);
        case CommandName::History: return run_history(context);
        case CommandName::Pull:
            return run_pull(context, args.operands[1], PullRule{.force = args.force, .dry_run = args.dry_run});
        case CommandName::Verify: return run_verify(context, args.strict);
        case CommandName::Targets: break;  // reads only the targets file: main's
        case CommandName::Watch: return run_watch(context, args.debounce);
    }
    return EXIT_FAILED;
}

}  // namespace

}  // namespace pelter
