/*
 * Runs the publish, rollback and history commands and turns their outcome into text or JSON on the
 * result output, plus an exit status. Publish and rollback share run_change: a ChangePrinter
 * listens to the job, writes the opening events as log lines and keeps the closing one, which the
 * command then decides on. The verified publish runs a comparison first and hands over to
 * run_publish only when that ended, was not stopped and passed. History loads the stored publishes
 * and prints them from the last to the first.
 */
#include "apps/pelter/publish_command.hpp"

#include "apps/pelter/output.hpp"
#include "apps/pelter/terminal_text.hpp"
#include "apps/pelter/verify.hpp"
#include "engine/verify_job.hpp"
#include "engine/default_change_job.hpp"
#include "engine/publish.hpp"
#include "runtime/job_guard.hpp"

#include <ctime>
#include <optional>
#include <variant>

#include <fmt/format.h>

namespace pelter {
namespace {

void write_out(CommandContext& context, std::string_view text) { write_result(context, text); }

// json_string adds the quotes itself and null must stay bare, so a format that uses this puts no
// quotes around the value.
std::string json_optional(const std::optional<std::string>& text) {
    return text ? json_string(*text) : std::string("null");
}

// "2026-12-21 02:30:01"; the history keeps seconds since the epoch.
std::string utc_time(std::int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    // gmtime_r fills this local struct, whereas gmtime would return one static struct that all
    // threads share.
    std::tm parts{};
    ::gmtime_r(&time, &parts);
    // A date with a four-digit year takes 19 characters and the closing zero, so 32 leaves room.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

// No domain name holds parentheses.
std::string scope_word(const std::optional<std::string>& domain) {
    return domain ? terminal_text(*domain) : "(server-wide)";
}

std::string change_json(const PublishChange& change) {
    // Doubled braces are how fmt writes a literal brace; the values come ready quoted from the
    // helpers, apart from the bare true or false.
    return fmt::format("{{\"domain\":{},\"skin\":{},\"previous\":{},\"rolled_back\":{}}}", json_optional(change.domain),
                       json_string(change.skin), json_optional(change.previous), change.rolled_back ? "true" : "false");
}

std::string changes_json(const std::vector<PublishChange>& changes) {
    std::string text = "[";
    // A size above 1 means something already follows the opening bracket, so each element but the
    // first gets a comma: none gives [], two give [a,b].
    for (const PublishChange& change : changes) text += (text.size() > 1 ? "," : "") + change_json(change);
    return text + "]";
}

// "the server-wide default: 'blue' (was 'red')"
std::string change_line(const std::optional<std::string>& domain, std::string_view now,
                        const std::optional<std::string>& was) {
    // The new and the old skin are separate arguments, not one PublishChange, so that a rollback
    // can pass them the other way round.
    return fmt::format("{}: '{}' (was {})\n", scope_text(domain), terminal_text(now),
                       was ? fmt::format("'{}'", terminal_text(*was)) : std::string("not set"));
}

// The change's lines as they come; its result (or failure) at the end.
struct ChangePrinter {
    // Only a view: the text must outlive the run. run_publish keeps it in a local string,
    // run_rollback passes a literal.
    std::string_view changing_line;
    // Empty until an event other than Connecting or Changing arrives; if several came, the last
    // one would stay.
    std::optional<DefaultChangeEvent::Variant> end{};

    void print(CommandContext& context, const DefaultChangeEvent& event) {
        if (std::holds_alternative<DefaultChangeEvent::Connecting>(event.value)) {
            progress_line(context.progress, fmt::format("Connecting to {}...", connecting_to(context.settings)));
        } else if (std::holds_alternative<DefaultChangeEvent::Changing>(event.value)) {
            progress_line(context.progress, changing_line);
        } else {
            // Everything that is not an opening event counts as an end, so a new kind of progress
            // event needs its own branch above, or it would be taken for the result.
            end = event.value;
        }
    }
};

// Runs `job` on this thread and gives its last event, a failure when none came.
template <class Job>
DefaultChangeEvent::Variant run_change(CommandContext& context, const std::vector<std::string>& domains,
                                       std::string_view changing_line, Job job) {
    ChangePrinter printer{.changing_line = changing_line};
    // The sink's function refers to `printer`, so the printer is declared first and outlives it.
    const EventSink<DefaultChangeEvent> events([&](const DefaultChangeEvent& event) { printer.print(context, event); });
    const DefaultChangeRequest request{.job = context.settings, .domains = domains};
    call_guarded(events, [&] { job(request, events); });
    if (!printer.end)
        return DefaultChangeEvent::Failed{make_error(ErrorKind::Internal, "the job ended without a result")};
    // The check above makes this dereference valid; the printer is local and done with, so its
    // value is moved out.
    return std::move(*printer.end);
}

}  // namespace

int run_publish(CommandContext& context, const std::vector<std::string>& domains) {
    const std::string& skin = context.settings.skin_name;
    const std::string changing = fmt::format("Publishing '{}'...", terminal_text(skin));
    auto end = run_change(context, domains, changing, run_publish_change);
    if (auto* failed = std::get_if<DefaultChangeEvent::Failed>(&end)) return report_failure(context, failed->error);
    // Once Failed is ruled out the end has to be Published: std::get throws
    // std::bad_variant_access for another alternative. The reference points into `end`, which
    // therefore stays alive to the end of the function.
    const Publish& publish = std::get<DefaultChangeEvent::Published>(end).publish;
    if (context.json) {
        write_out(context, fmt::format("{{\"skin\":{},\"time\":{},\"changes\":{}}}\n", json_string(skin), publish.time,
                                       changes_json(publish.changes)));
    } else {
        for (const PublishChange& change : publish.changes)
            write_out(context, change_line(change.domain, change.skin, change.previous));
    }
    return EXIT_OK;
}

int run_verified_publish(CommandContext& context, const std::vector<std::string>& domains) {
    // Both are filled in by the event function below; if both are still empty after the run, the
    // comparison gave no end at all.
    std::optional<VerifyReport> report;
    std::optional<Error> failure;
    const EventSink<VerifyEvent> events([&](const VerifyEvent& event) {
        // A true result means the event is dealt with; only the others reach the branches below.
        if (print_verify_step(context, event)) return;
        if (auto* found = std::get_if<VerifyEvent::Problem>(&event.value)) {
            // Standard output is the publish's: each problem goes with the log lines.
            std::string line = format_verify_problem(found->problem);
            // The line is handed to progress_note without its end, so a newline left by the
            // formatter is cut off.
            if (line.ends_with('\n')) line.pop_back();
            progress_note(context.progress, line);
        } else if (auto* done = std::get_if<VerifyEvent::Done>(&event.value)) {
            report = done->report;
        } else if (auto* failed = std::get_if<VerifyEvent::Failed>(&event.value)) {
            failure = failed->error;
        }
    });
    const VerifyRequest request{.job = context.settings, .dir = context.settings.source_dir};
    call_guarded(events, [&] { run_verify(request, events, interruption_stop(context)); });
    // Done once here, ahead of each way out below, so that no error line or publish starts beside
    // a bar still on the screen.
    progress_clear(context.progress);
    if (failure) return report_failure(context, in_step(std::move(*failure), "publish --verify"));
    if (!report) return report_failure(context, "the comparison ended without a result", FailureKind::Internal);
    // The order of these checks matters: a stopped comparison leaves here, before verify_passed is
    // asked, so its counts cannot decide whether to publish.
    if (report->counts.stopped) return stopped_status(context);
    if (!verify_passed(report->counts, true)) {
        (void)report_failure(
            context,
            fmt::format("not publishing '{}': it differs from {} ({}); nothing was changed",
                        terminal_text(context.settings.skin_name), terminal_text(context.settings.source_dir),
                        terminal_text(verify_counts_line(report->counts))),
            FailureKind::Input);
        // The status report_failure returns is dropped on purpose: a refusal because of
        // differences has its own exit status, apart from a comparison that failed.
        return EXIT_PARTIAL;
    }
    return run_publish(context, domains);
}

int run_rollback(CommandContext& context, const std::vector<std::string>& domains) {
    auto end = run_change(context, domains, "Rolling back...", run_rollback_change);
    if (auto* failed = std::get_if<DefaultChangeEvent::Failed>(&end)) return report_failure(context, failed->error);
    const std::vector<PublishChange>& restored = std::get<DefaultChangeEvent::RolledBack>(end).restored;
    if (context.json) {
        // The JSON keeps each change as recorded: "skin" is the one taken back and "previous" the
        // one in force again.
        write_out(context, fmt::format("{{\"restored\":{}}}\n", changes_json(restored)));
    } else {
        // The two skins are swapped for the text: a change that had set 'blue' over 'red' prints
        // as 'red' (was 'blue').
        for (const PublishChange& change : restored)
            write_out(context, change_line(change.domain, *change.previous, change.skin));
    }
    return EXIT_OK;
}

int run_history(CommandContext& context) {
    auto place = publish_place(context.settings);
    if (!place) return report_failure(context, place.error());
    auto history = load_publish_history(place->folder, place->key);
    if (!history) return report_failure(context, history.error());
    if (context.json) {
        // The object is left open here; the loop adds the publishes and the final write closes the
        // list and the object.
        std::string text = "{\"server\":" + json_string(place->key.server) +
                           fmt::format(",\"port\":{},\"publishes\":[", place->key.port);
        for (auto publish = history->rbegin(); publish != history->rend(); ++publish) {
            // Walking backwards, the first element is rbegin, so the comma goes before each one
            // but that.
            if (publish != history->rbegin()) text += ",";
            text += fmt::format("{{\"time\":{},\"changes\":{}}}", publish->time, changes_json(publish->changes));
        }
        write_out(context, text + "]}\n");
        return EXIT_OK;
    }
    for (auto publish = history->rbegin(); publish != history->rend(); ++publish) {
        // One line per change, not per publish: a publish for two domains gives two lines with the
        // same time. terminal_text writes a tab inside a name as an escape, so the five columns
        // hold.
        for (const PublishChange& change : publish->changes) {
            write_out(context, fmt::format("{}\t{}\t{}\t{}\t{}\n", utc_time(publish->time), scope_word(change.domain),
                                           terminal_text(change.skin),
                                           change.previous ? terminal_text(*change.previous) : std::string("-"),
                                           change.rolled_back ? "rolled back" : "live"));
        }
    }
    return EXIT_OK;
}

}  // namespace pelter
