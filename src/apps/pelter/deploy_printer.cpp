/*
 * Gathers the events of a deploy into one DeployResult while showing them as log lines and a
 * progress bar, then writes the result or the failure and picks the exit status. Events of a plain
 * deploy go straight to the first print; those of a recorded deploy come wrapped, and the second
 * print unwraps them and adds the record's warnings and the read-back. The flags set on the way
 * decide what finish does, so it is to be called once, after the job has ended.
 */
#include "apps/pelter/deploy_printer.hpp"

#include "apps/pelter/output.hpp"
#include "apps/pelter/verify.hpp"
#include "text/event_text.hpp"

#include <fmt/format.h>

namespace pelter {

// Fills in what is known before the job starts; the counts and failures follow with the events.
DeployPrinter::DeployPrinter(const CommandContext& context, bool changed_only, DeployResult::Of of) {
    result_.of = of;
    result_.skin = context.settings.skin_name;
    result_.changed_only = changed_only;
    result_.deleting = context.settings.delete_server_only;
}

namespace {

// Replaces the counts and does not add to them, so a later set, such as the one after a read-back,
// can safely take the place of the deploy's own.
void take_counts(DeployResult& result, const DeployEvent::Done& counts) {
    result.uploaded = counts.uploaded;
    result.total = counts.total;
    result.bytes = counts.bytes;
    result.errors = counts.errors;
    result.unchanged = counts.unchanged;
    result.removed = counts.removed;
}

}  // namespace

void DeployPrinter::print(CommandContext& context, const DeployEvent& event) {
    // Set by any deploy event, even a failure: from here on the record's warnings wait until the
    // result is out.
    deploy_begun_ = true;
    progress_tick(context.progress);  // a bar behind its file is drawn once due, at any event
    const DeployEvent::Variant& value = event.value;
    if (auto* failed = std::get_if<DeployEvent::Failed>(&value)) {
        // Shown as the final "error: " line rather than the window's log line.
        failure_ = failed->error;
        return;
    }
    if (auto* uploading = std::get_if<DeployEvent::Uploading>(&value)) {
        in_transit_ = uploading->name;
        // The file being sent is not counted yet: with 3 stored, the fourth is shown at 3 until
        // its Stored event comes.
        progress_file(context.progress, in_transit_, stored_count_, uploading->total);
    } else if (std::holds_alternative<DeployEvent::Stored>(value)) {
        progress_file(context.progress, in_transit_, ++stored_count_, context.progress.latest.total);
    } else if (auto* excluded = std::get_if<DeployEvent::Excluded>(&value)) {
        result_.excluded_files = excluded->files;
        result_.excluded_folders = excluded->folders;
    } else if (auto* skipped = std::get_if<DeployEvent::Skipped>(&value)) {
        // Counted in the errors of the result too: a failed file of its own.
        if (skipped->entry.reason == SkipReason::Vanished)
            result_.failures.push_back({skipped->entry.name, "vanished"});
    } else if (auto* file_failed = std::get_if<DeployEvent::FileFailed>(&value)) {
        result_.failures.push_back({file_failed->name, error_text(file_failed->error)});
    } else if (auto* remove_failed = std::get_if<DeployEvent::RemoveFailed>(&value)) {
        result_.failures.push_back({remove_failed->name, error_text(remove_failed->error)});
    } else if (std::holds_alternative<DeployEvent::RemovalRefused>(value)) {
        // Only remembers the reason. It changes the exit status if a failure is reported as well,
        // and has no effect alone.
        removal_refused_ = true;
    } else if (auto* end = std::get_if<DeployEvent::Done>(&value)) {
        take_counts(result_, *end);
        done_ = true;
        // The closing line is written here, so the return skips the general line below.
        progress_line(context.progress, terminal_done_line(*end));
        return;
    } else if (auto* stop = std::get_if<DeployEvent::Stopped>(&value)) {
        take_counts(result_, stop->counts);
        result_.stopped = true;
        result_.unconfirmed = stop->unconfirmed;
        result_.not_sent = stop->not_sent;
        // A stopped deploy has a result too; without this finish_result would call it an internal
        // error.
        done_ = true;
    }
    if (auto line = deploy_event_line(event, context.settings.skin_name, connecting_to(context.settings)))
        progress_line(context.progress, *line);
}

void DeployPrinter::print(CommandContext& context, const RecordedDeployEvent& event) {
    const RecordedDeployEvent::Variant& value = event.value;
    if (auto* waiting = std::get_if<RecordedDeployEvent::RecordWaiting>(&value)) {
        // Even with --quiet: a wait of up to a minute must not look like a hang.
        progress_note(context.progress, waiting->line);
    } else if (auto* warning = std::get_if<RecordedDeployEvent::RecordWarning>(&value)) {
        // Before the deploy a warning is shown at once. Once it has begun, the warning is queued
        // and finish writes it after the result, where progress lines cannot bury it.
        if (deploy_begun_) {
            later_warnings_.push_back(warning->message);
        } else {
            write_warnings(context, {warning->message});
        }
    } else if (auto* step = std::get_if<RecordedDeployEvent::Deploy>(&value)) {
        // The inner event picks the other overload, which also marks the deploy as begun.
        print(context, step->event);
    } else if (auto* reading = std::get_if<RecordedDeployEvent::ReadingBack>(&value)) {
        progress_line(context.progress, fmt::format("Reading back {} uploaded files...", reading->files));
    } else if (auto* read = std::get_if<RecordedDeployEvent::ReadBack>(&value)) {
        print_read_back(context, read->event);
    } else if (auto* not_stored = std::get_if<RecordedDeployEvent::NotAsStored>(&value)) {
        FileFailure failure{not_stored->problem.name, not_stored->error};
        // Written before the failure is moved into the result, which leaves its strings
        // unspecified.
        progress_line(context.progress, "FAIL " + failure.name + ": " + failure.error);
        result_.failures.push_back(std::move(failure));
    } else if (auto* counted = std::get_if<RecordedDeployEvent::ReadBackCounted>(&value)) {
        // These counts take the place of the deploy's. If Done gave 0 errors and the read-back's
        // count gives 2, the command ends with EXIT_PARTIAL.
        take_counts(result_, counted->counts);
    } else if (auto* failed = std::get_if<RecordedDeployEvent::Failed>(&value)) {
        failure_ = failed->error;
    }
}

void DeployPrinter::print_read_back(CommandContext& context, const VerifyEvent& event) {
    // Events that print_verify_step has dealt with end here; of the rest only the end and the
    // failure matter.
    if (print_verify_step(context, event)) return;
    if (auto* done = std::get_if<VerifyEvent::Done>(&event.value)) {
        // Lets finish_result tell a signal during the read-back from one that came when there was
        // no read-back to cut short.
        read_back_ended_ = true;
        progress_line(context.progress, fmt::format("Read back {}/{} files as uploaded", done->report.counts.matched,
                                                    done->report.counts.files));
    } else if (auto* failed = std::get_if<VerifyEvent::Failed>(&event.value)) {
        failure_ = failed->error;
    }
}

// The status is settled first: the warnings come after the result and do not change it.
int DeployPrinter::finish(CommandContext& context) {
    const int status = finish_result(context);
    write_warnings(context, later_warnings_);
    return status;
}

int DeployPrinter::finish_result(CommandContext& context) {
    progress_clear(context.progress);
    // A failure wins even when Done came before it, for example when the read-back fails: the
    // deploy's result is then neither written nor kept in the outcome.
    if (failure_) {
        const int status = report_failure(context, *failure_);
        // Refused before any change, as a deploy that would not complete.
        return removal_refused_ ? EXIT_PARTIAL : status;
    }
    if (!done_) return report_failure(context, "the deploy ended without a result", FailureKind::Internal);
    if (context.outcome) context.outcome->result = result_;
    write_result(context, format_deploy(result_, context.json));
    // A stopped deploy is not read back; a read-back a signal cut short
    // gives the deploy's result and the signal's status.
    if (result_.stopped || (read_back_ended_ && interruption_stop(context).stop_requested()))
        return stopped_status(context);
    // Decided by the error count, not by the length of the failures list.
    return result_.errors == 0 ? EXIT_OK : EXIT_PARTIAL;
}

}  // namespace pelter
