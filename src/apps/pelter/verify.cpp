/*
 * Turns the events of a comparison into terminal output and an exit status. Steps go to the
 * progress display, while found problems and the closing report are written as results.
 * VerifyPrinter::print offers each event to print_verify_step first and handles only what that
 * function declines. The report or the error is kept as it arrives, so finish has to run after the
 * last event has been printed.
 */
#include "apps/pelter/verify.hpp"

#include "apps/pelter/output.hpp"
#include "text/event_text.hpp"

#include <fmt/format.h>

namespace pelter {

bool print_verify_step(CommandContext& context, const VerifyEvent& event) {
    const std::string& skin = context.settings.skin_name;
    const VerifyEvent::Variant& value = event.value;
    if (std::holds_alternative<VerifyEvent::Connecting>(value)) {
        // The dereference counts on deploy_event_line having a line for this event; the same holds
        // for the logged-in and reconnected steps.
        progress_line(context.progress, *deploy_event_line(DeployEvent{DeployEvent::Connecting{}}, skin,
                                                           connecting_to(context.settings)));
    } else if (std::holds_alternative<VerifyEvent::LoggedIn>(value)) {
        progress_line(context.progress, *deploy_event_line(DeployEvent{DeployEvent::LoggedIn{}}, skin));
    } else if (std::holds_alternative<VerifyEvent::ListingFiles>(value)) {
        progress_line(context.progress, list_files_start_line(skin));
    } else if (auto* listed = std::get_if<VerifyEvent::Listed>(&value)) {
        progress_line(context.progress, job_event_line(JobEvent{JobEvent::Files{listed->files, skin}}));
    } else if (auto* comparing = std::get_if<VerifyEvent::Comparing>(&value)) {
        progress_line(context.progress, fmt::format("Comparing {} files with '{}'...", comparing->files, skin));
    } else if (auto* reading = std::get_if<VerifyEvent::Reading>(&value)) {
        progress_file(context.progress, reading->name, reading->index, reading->total);
    } else if (auto* reconnecting = std::get_if<VerifyEvent::Reconnecting>(&value)) {
        progress_line(context.progress, reconnecting_line(*reconnecting));
    } else if (std::holds_alternative<VerifyEvent::Reconnected>(value)) {
        progress_line(context.progress, *deploy_event_line(DeployEvent{DeployEvent::Reconnected{}}, skin));
    } else {
        // Problem, Done and Failed end here, so a caller must act on false or their content is
        // lost.
        return false;
    }
    return true;
}

void VerifyPrinter::print(CommandContext& context, const VerifyEvent& event) {
    if (print_verify_step(context, event)) return;
    if (auto* found = std::get_if<VerifyEvent::Problem>(&event.value)) {
        if (!context.json) {
            // The bar is cleared before the problem is written, and the flush shows the problem
            // while the comparison still runs, even through a pipe.
            progress_clear(context.progress);
            write_result(context, format_verify_problem(found->problem));
            std::fflush(context.out);
        }
    } else if (auto* done = std::get_if<VerifyEvent::Done>(&event.value)) {
        report = done->report;
    } else if (auto* failed = std::get_if<VerifyEvent::Failed>(&event.value)) {
        failure = failed->error;
    }
}

int VerifyPrinter::finish(CommandContext& context) {
    progress_clear(context.progress);
    // A stored failure wins over a report. With neither, the run counts as an internal failure
    // instead of a pass.
    if (failure) return report_failure(context, *failure);
    if (!report) return report_failure(context, "the comparison ended without a result", FailureKind::Internal);
    write_result(context, format_verify(*report, strict, context.json));
    // Tested before verify_passed, so a comparison cut short gets the stop's status whatever its
    // counts say.
    if (report->counts.stopped) return stopped_status(context);
    return verify_passed(report->counts, strict) ? EXIT_OK : EXIT_PARTIAL;
}

}  // namespace pelter
