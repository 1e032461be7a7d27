/*
 * Runs a plan or a deploy for several targets through a fan-out, then writes one summary and gives
 * one exit status. Each target has a TargetPrinting whose context points back into it, so that its
 * printer can fill in its own outcome and text as tagged events arrive. The printings, printers
 * and requests are matched by position, so they must be built in the same order and keep the same
 * length. The output stream is written once, after the fan-out and the printers have finished.
 */
#include "apps/pelter/target_deploys.hpp"

#include "apps/pelter/commands.hpp"
#include "apps/pelter/deploy_printer.hpp"
#include "apps/pelter/plan_printer.hpp"
#include "apps/pelter/target_summary.hpp"
#include "engine/fan_out.hpp"

#include <deque>
#include <optional>

#include <fmt/format.h>

namespace pelter {

namespace {

// What one target's lines and result go to: its log lines on the shared
// stream, each marked with its name; its result kept for the summary.
struct TargetPrinting {
    TargetOutcome outcome;
    // Collects what the target would print as its result; it moves into the outcome's output once
    // the run is over.
    std::string result_text;
    // Holds pointers to the two members above, so an element must stay where it is for as long as
    // its context is used.
    CommandContext context;
};

// Kept in a deque: each context points at its own outcome and text.
std::deque<TargetPrinting> printing_for(const Arguments& args, const std::vector<TargetDeploy>& targets, std::FILE* log,
                                        Interruption& interruption) {
    std::deque<TargetPrinting> printing;
    for (const TargetDeploy& target : targets) {
        // emplace_back on a deque leaves the existing elements in place, and so does moving the
        // whole deque to the caller; a growing vector would move them and leave the pointers set
        // below dangling.
        TargetPrinting& one = printing.emplace_back();
        one.outcome.name = target.name;
        one.outcome.address = connecting_to(target.settings);
        one.context = CommandContext{.settings = target.settings,
                                     .json = args.json,
                                     .progress = make_progress(args.quiet),
                                     .result_text = &one.result_text,
                                     .outcome = &one.outcome.deploy,
                                     .interruption = &interruption};
        // Set after make_progress, which makes its own choice of stream and of whether to draw a
        // bar.
        one.context.progress.stream = log;
        one.context.progress.prefix = target.name + ": ";
        one.context.progress.terminal = false;  // one bar per target would overwrite the others' lines
    }
    return printing;
}

// Event appears only in the body and cannot be deduced, so callers spell out the first three types
// and leave just FanOut to the compiler. The printers are taken by value because they gather state
// during the run.
template <class Printer, class Request, class Event, class FanOut>
void run_targets(std::deque<TargetPrinting>& printing, std::vector<Printer> printers,
                 const std::vector<Request>& requests, FanOut fan_out, std::stop_token stop) {
    const EventSink<TargetEvent<Event>> events([&](TargetEvent<Event> tagged) {
        printers[tagged.target].print(printing[tagged.target].context, tagged.event);
    });
    // fan_out must return only after the last event: the loop below turns what each printer has
    // seen into a status, and the sink refers to locals of this function.
    fan_out(requests, events, std::move(stop));
    for (std::size_t i = 0; i < printing.size(); ++i)
        printing[i].outcome.status = printers[i].finish(printing[i].context);
}

void plan_targets(std::deque<TargetPrinting>& printing, const Arguments& args) {
    std::vector<PlanRequest> requests;
    for (const TargetPrinting& one : printing)
        requests.push_back({.job = one.context.settings, .changed_only = args.changed});
    // The empty braces make a stop token without a stop state, so a plan cannot be asked to stop
    // through it.
    run_targets<PlanPrinter, PlanRequest, PlanEvent>(
        printing, std::vector<PlanPrinter>(printing.size()), requests,
        [](const auto& all, const EventSink<TargetEvent<PlanEvent>>& events, std::stop_token stop) {
            run_plan_fan_out(all, events, std::move(stop));
        },
        {});
}

void deploy_targets(std::deque<TargetPrinting>& printing, const Arguments& args, std::stop_token stop) {
    std::vector<RecordedDeployRequest> requests;
    std::vector<DeployPrinter> printers;
    // Request and printer are added in the same pass, which keeps position i of both on target i.
    for (const TargetPrinting& one : printing) {
        requests.push_back({.job = one.context.settings, .changed_only = args.changed, .read_back = args.verify});
        printers.emplace_back(one.context, args.changed, DeployResult::Of::Deploy);
    }
    run_targets<DeployPrinter, RecordedDeployRequest, RecordedDeployEvent>(
        printing, std::move(printers), requests,
        [](const auto& all, const EventSink<TargetEvent<RecordedDeployEvent>>& events, std::stop_token token) {
            run_deploy_fan_out(all, events, std::move(token));
        },
        std::move(stop));
}

// A dry run's plan, or what else a deploy printed, marked as the log lines are.
std::string prefixed_output(const TargetOutcome& outcome) {
    std::string text;
    std::size_t start = 0;
    while (start < outcome.output.size()) {
        std::size_t end = outcome.output.find('\n', start);
        // A last line without a newline is still taken, and gets one: for a target "blog", the
        // lines a and b become "blog: a" and "blog: b". Empty output adds nothing.
        if (end == std::string::npos) end = outcome.output.size();
        text += fmt::format("{}: {}\n", outcome.name, std::string_view(outcome.output).substr(start, end - start));
        start = end + 1;
    }
    return text;
}

}  // namespace

int run_target_deploys(const Arguments& args, const std::vector<TargetDeploy>& targets, std::FILE* out,
                       std::FILE* log) {
    // One watch for the signals, before the deploys' threads: a Ctrl-C stops
    // them all. A dry run sends no store and ends on a signal as it always did.
    Interruption interruption;
    // Declared after `interruption`, and so destroyed before it: the handler refers to that
    // object.
    std::optional<InterruptWatch> watch;
    if (!args.dry_run) watch.emplace([&interruption](int signal) { interruption(signal); });
    std::deque<TargetPrinting> printing = printing_for(args, targets, log, interruption);
    if (args.dry_run) {
        plan_targets(printing, args);
    } else {
        deploy_targets(printing, args, interruption.stop.get_token());
    }
    std::vector<TargetOutcome> outcomes;
    for (TargetPrinting& one : printing) {
        // The text is moved in before the outcome itself is moved away. From here on the contexts
        // point at moved-from members and must not be used.
        one.outcome.output = std::move(one.result_text);
        outcomes.push_back(std::move(one.outcome));
    }
    std::string text;
    if (args.json) {
        text = format_target_json(outcomes);
    } else {
        // Only a dry run's output is printed ahead of the table; with JSON each target's output
        // goes inside its own object.
        if (args.dry_run)
            for (const TargetOutcome& outcome : outcomes) text += prefixed_output(outcome);
        text += format_target_table(outcomes);
    }
    std::fwrite(text.data(), 1, text.size(), out);
    // Looked at after the summary is written, so an interrupted run still shows how each target
    // ended; a signal then outranks the combined status.
    if (const int signal = interruption.signal.load(); signal != 0) return interrupted_status(signal);
    return combined_status(outcomes);
}

}  // namespace pelter
