#include "apps/pelter/watch_command.hpp"

#include "engine/watch_job.hpp"
#include "runtime/job_guard.hpp"
#include "apps/pelter/terminal_text.hpp"
#include "text/watch_text.hpp"

#include <fmt/format.h>

namespace pelter {
namespace {

std::string batch_json(const WatchEvent::Batch& batch) {
    std::string files;
    for (const std::string& name : batch.files) files += (files.empty() ? "" : ",") + json_string(name);
    std::string failed;
    for (const DeployEvent::FileFailed& file : batch.failed) {
        failed += fmt::format("{}{{\"name\":{},\"error\":{}}}", failed.empty() ? "" : ",", json_string(file.name),
                              json_string(error_text(file.error)));
    }
    // With --delete, what the batch removed from the server.
    std::string removed;
    for (const std::string& name : batch.removed) removed += (removed.empty() ? "" : ",") + json_string(name);
    if (!batch.removed.empty()) files += "],\"removed\":[" + removed;
    // A stopped batch also tells what it left unconfirmed and unsent.
    const std::string stopped = batch.stopped ? fmt::format(",\"unconfirmed\":{},\"not_sent\":{}", batch.unconfirmed,
                                                            batch.not_sent)
                                              : std::string();
    return fmt::format("{{\"files\":[{}],\"bytes\":{},\"ms\":{},\"failed\":[{}],\"cache_cleared\":{}{}{}}}\n", files,
                       batch.bytes, batch.elapsed.count(), failed, batch.error ? "false" : "true", stopped,
                       batch.error ? ",\"error\":" + json_string(error_text(*batch.error)) : std::string());
}

// A batch's line is the command's result: on standard output at once, even into a pipe.
void write_batch(CommandContext& context, const WatchEvent::Batch& batch) {
    progress_clear(context.progress);
    const std::string text = context.json ? batch_json(batch) : terminal_text(batch_line(batch)) + "\n";
    std::fwrite(text.data(), 1, text.size(), context.out);
    std::fflush(context.out);
}

// Shown even with --quiet, as a deploy's warnings are: what is not uploaded must be known.
void write_warning(CommandContext& context, const std::string& message) {
    progress_note(context.progress, "warning: " + terminal_text(message));
}

// The watch's lines and batches as its events come.
void print_watch_event(CommandContext& context, const WatchEvent& event, std::optional<Error>& failure) {
    const WatchEvent::Variant& value = event.value;
    if (auto* failed = std::get_if<WatchEvent::Failed>(&value)) {
        failure = failed->error;  // the final "error: " line
        return;
    }
    if (auto* batch = std::get_if<WatchEvent::Batch>(&value)) return write_batch(context, *batch);
    // The record cannot do its part.
    if (auto* warning = std::get_if<WatchEvent::Warning>(&value)) return write_warning(context, warning->message);
    if (auto* unwatched = std::get_if<WatchEvent::NotWatched>(&value))
        return write_warning(context, not_watched_line(unwatched->folders));
    if (auto* pass = std::get_if<WatchEvent::Pass>(&value)) {
        if (auto* uploading = std::get_if<DeployEvent::Uploading>(&pass->event.value))
            progress_file(context.progress, uploading->name, uploading->index, uploading->total);
        // The pass's own failure is told by the reconnect that follows it, or ends the watch.
        if (std::holds_alternative<DeployEvent::Failed>(pass->event.value)) return;
    }
    if (auto line = watch_event_line(event, context.settings.skin_name, connecting_to(context.settings)))
        progress_line(context.progress, *line);
}

}  // namespace

int run_watch(CommandContext& context, std::chrono::milliseconds debounce) {
    // Ctrl-C and SIGTERM stop the watch through the command's interruption.
    std::optional<Error> failure;
    const EventSink<WatchEvent> events([&](const WatchEvent& event) { print_watch_event(context, event, failure); });
    call_guarded(events, [&] {
        run_watch_job(events, context.settings, WatchOptions{.debounce = debounce}, interruption_stop(context));
    });
    progress_clear(context.progress);
    if (failure) return report_failure(context, *failure);
    // It ends only when told to: by a signal, whose status it gives.
    return context.interruption != nullptr ? stopped_status(context) : EXIT_OK;
}

}  // namespace pelter
