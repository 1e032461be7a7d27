#include "commands.hpp"

#include "event_text.hpp"
#include "job_guard.hpp"
#include "jobs.hpp"
#include "output.hpp"
#include "pull.hpp"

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
std::optional<DeployEvent> next_event(Receiver<DeployEvent>& receiver, Progress& progress) {
    for (;;) {
        if (auto event = receiver.try_receive()) return event;
        auto due = progress_due(progress);
        if (!due || receiver.wait_until_ended(*due)) return receiver.receive();
        progress_tick(progress);
    }
}

// Runs a deploy job on a worker thread and follows its events until the last.
int run_deploy(CommandContext& context, DeployKind kind) {
    auto [sender, receiver] = make_channel<DeployEvent>();
    std::jthread worker(guarded_job(run_deploy_job, std::move(sender), context.settings, kind));
    DeployResult result;
    result.skin = context.settings.skin_name;
    std::optional<std::string> failure;
    bool done = false;
    while (auto event = next_event(receiver, context.progress)) {
        const DeployEvent::Variant& value = event->value;
        if (auto* failed = std::get_if<DeployEvent::Failed>(&value)) {
            // Shown as the final "error: " line rather than the window's log line.
            failure = failed->message;
            continue;
        }
        if (auto* uploading = std::get_if<DeployEvent::Uploading>(&value)) {
            progress_file(context.progress, uploading->name, uploading->index, uploading->total);
        } else if (auto* excluded = std::get_if<DeployEvent::Excluded>(&value)) {
            result.excluded_files = excluded->files;
            result.excluded_folders = excluded->folders;
        } else if (auto* file_failed = std::get_if<DeployEvent::FileFailed>(&value)) {
            result.failures.push_back({file_failed->name, file_failed->error});
        } else if (auto* end = std::get_if<DeployEvent::Done>(&value)) {
            result.uploaded = end->uploaded;
            result.total = end->total;
            result.bytes = end->bytes;
            result.errors = end->errors;
            done = true;
        } else if (std::holds_alternative<DeployEvent::Stopped>(value)) {
            // Its log line says how far it went; the result is not the whole deploy's.
            failure = deploy_status(std::get<DeployEvent::Stopped>(value));
        }
        if (auto line = deploy_event_line(*event, context.settings.skin_name)) {
            progress_line(context.progress, *line);
        }
    }
    progress_clear(context.progress);
    if (failure) return report_failure(context, *failure);
    if (!done) return report_failure(context, "the deploy ended without a result");
    write_out(context, format_deploy(result, context.json));
    return result.errors == 0 ? EXIT_OK : EXIT_PARTIAL;
}

// Runs one browse or defaults job and gives its single event.
template <class Body, class... Inputs>
JobEvent run_job(Body body, Inputs&&... inputs) {
    auto [sender, receiver] = make_channel<JobEvent>();
    std::jthread worker(guarded_job(body, std::move(sender), std::forward<Inputs>(inputs)...));
    auto event = receiver.receive();
    if (!event) return JobEvent{JobEvent::Failed{"the job ended without a result"}};
    return std::move(*event);
}

// Logs the result line and hands the result to `print`, or reports the failure.
template <class Result, class Print>
int finish_job(CommandContext& context, JobEvent event, Print print) {
    if (auto* failed = std::get_if<JobEvent::Failed>(&event.value))
        return report_failure(context, failed->message);
    progress_line(context.progress, job_event_line(event));
    auto* result = std::get_if<Result>(&event.value);
    if (result == nullptr) return report_failure(context, "unexpected result from the server job");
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

// The pull runs on this thread: an exception (no memory for a file) fails it like its errors.
std::expected<PullResult, std::string> guarded_pull(CommandContext& context, const std::string& dir) {
    try {
        return pull_skin(context.settings, dir, context.progress);
    } catch (...) {
        return std::unexpected(job_exception_text(std::current_exception()));
    }
}

int run_pull(CommandContext& context, const std::string& dir) {
    auto result = guarded_pull(context, dir);
    progress_clear(context.progress);
    if (!result) return report_failure(context, result.error());
    write_out(context, format_pull(*result, context.json));
    return result->failures.empty() ? EXIT_OK : EXIT_PARTIAL;
}

}  // namespace

int report_failure(CommandContext& context, std::string_view message) {
    progress_clear(context.progress);
    std::string line = fmt::format("error: {}\n", terminal_text(message));  // often the server's text
    std::fwrite(line.data(), 1, line.size(), context.progress.stream);
    return EXIT_FAILED;
}

int run_command(CommandName command, const Arguments& args, CommandContext& context) {
    switch (command) {
        case CommandName::Deploy: return run_deploy(context, DeployKind::Full);
        case CommandName::Create: return run_deploy(context, DeployKind::CreateSkin);
        case CommandName::ClearCache: return run_deploy(context, DeployKind::ClearCache);
        case CommandName::Skins: return run_skins(context);
        case CommandName::Files: return run_files(context);
        case CommandName::Cat: return run_cat(context, args.operands[1]);
        case CommandName::Defaults: return run_defaults(context);
        case CommandName::SetDefault: return run_set_default(context, args.domain);
        case CommandName::Pull: return run_pull(context, args.operands[1]);
    }
    return EXIT_FAILED;
}

}  // namespace pelter
