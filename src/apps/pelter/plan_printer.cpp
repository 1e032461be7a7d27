/*
 * Gathers the events of a plan job and turns them into output and an exit status. print takes one
 * event at a time and either shows a progress line at once or stores a warning, the plan or an
 * error in the struct. finish reads those fields, so it must come after the last event.
 */
#include "apps/pelter/plan_printer.hpp"

#include "apps/pelter/output.hpp"
#include "text/event_text.hpp"

namespace pelter {

void PlanPrinter::print(CommandContext& context, const PlanEvent& event) {
    const PlanEvent::Variant& value = event.value;
    const std::string& skin = context.settings.skin_name;
    if (std::holds_alternative<PlanEvent::Connecting>(value)) {
        progress_line(context.progress, *deploy_event_line(DeployEvent{DeployEvent::Connecting{}}, skin,
                                                           connecting_to(context.settings)));
    } else if (std::holds_alternative<PlanEvent::LoggedIn>(value)) {
        progress_line(context.progress, *deploy_event_line(DeployEvent{DeployEvent::LoggedIn{}}, skin));
    } else if (std::holds_alternative<PlanEvent::ListingFiles>(value)) {
        progress_line(context.progress, list_files_start_line(skin));
    } else if (auto* warning = std::get_if<PlanEvent::Warning>(&value)) {
        warnings.push_back(warning->message);  // told once the plan has ended
    } else if (auto* made = std::get_if<PlanEvent::Planned>(&value)) {
        planned = made->result;
    } else if (auto* failed = std::get_if<PlanEvent::Failed>(&value)) {
        failure = failed->error;
    } else if (std::holds_alternative<PlanEvent::Stopped>(value)) {
        // Stored as an error, so that finish reports a stop as a failure and not as a missing
        // result.
        failure = make_error(ErrorKind::Internal, "the plan was stopped");
    }
}

int PlanPrinter::finish(CommandContext& context) {
    write_warnings(context, warnings);
    progress_clear(context.progress);
    // A failure wins over a plan that was stored as well.
    if (failure) return report_failure(context, *failure);
    if (!planned) return report_failure(context, "the plan ended without a result", FailureKind::Internal);
    write_result(context, format_plan(context.settings.skin_name, planned->plan, planned->skin_exists, context.json));
    return EXIT_OK;
}

}  // namespace pelter
