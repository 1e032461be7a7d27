#include "apps/pelter/verify.hpp"

#include "apps/pelter/commands.hpp"
#include "text/event_text.hpp"
#include "local/source_walk.hpp"
#include "engine/deploy_job.hpp"
#include "engine/reconnect.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

namespace pelter {

bool verify_passed(const VerifyCounts& counts, bool strict) {
    return !counts.stopped && counts.differ == 0 && counts.missing == 0 && counts.failed == 0 && (!strict || counts.server_only == 0);
}

std::expected<VerifyReport, Error> verify_skin(const JobRequest& settings, const std::string& dir,
                                                     Progress& progress,
                                                     const std::function<void(const VerifyProblem&)>& on_problem,
                                                     const std::set<std::string>* only,
                                                     const std::stop_token& stop) {
    // The folder first: a folder that cannot be read needs no connection. What
    // a deploy leaves home (.pelterignore, the built-in list) is not compared.
    auto walked = walk_source_tree(dir, settings.excludes);
    if (!walked) return std::unexpected(walked.error());
    std::vector<UploadItem> items;
    std::ranges::copy_if(walked->items, std::back_inserter(items),
                         [only](const UploadItem& item) { return !only || only->contains(item.name); });

    // The deploy's connect step, so that its lines read as they do there.
    auto [sender, receiver] = make_channel<DeployEvent>();
    auto session = connect_and_login(settings, sender);
    while (auto event = receiver.try_receive()) {
        if (std::holds_alternative<DeployEvent::Failed>(event->value)) continue;
        if (auto line = deploy_event_line(*event, settings.skin_name, connecting_to(settings))) progress_line(progress, *line);
    }
    if (!session) return std::unexpected(session.error());

    progress_line(progress, list_files_start_line(settings.skin_name));
    auto listing = list_skin_file_listing(*session, settings.skin_name);
    if (!listing) return std::unexpected(listing.error());
    std::vector<SkinFile> listed = std::move(listing->files);
    progress_line(progress, job_event_line(JobEvent{JobEvent::Files{listed, settings.skin_name}}));
    // A deploy's read-back asks only after its own files; the rest of the
    // skin is not its business.
    if (only) std::erase_if(listed, [only](const SkinFile& file) { return !only->contains(file.name); });

    VerifyReport report{.skin = settings.skin_name, .dir = dir};
    auto found = [&](const VerifyProblem& problem) {
        report.problems.push_back(problem);
        on_problem(problem);
    };
    // Entries of the listing that name no readable file cannot be compared.
    if (listing->unreadable_entries > 0)
        found({.kind = VerifyProblem::Kind::Failed,
               .name = "(file list)",
               .error = fmt::format("{} entries of the file list could not be read", listing->unreadable_entries)});
    progress_line(progress, fmt::format("Comparing {} files with '{}'...", items.size(), settings.skin_name));
    const ReconnectReports reconnects{
        .reconnecting =
            [&progress](const ReconnectAttempt& attempt) {
                progress_line(progress, reconnecting_line({attempt.error, attempt.delay, attempt.attempt, attempt.of}));
            },
        .reconnected =
            [&progress, &settings] {
                progress_line(progress, *deploy_event_line(DeployEvent{DeployEvent::Reconnected{}}, settings.skin_name));
            }};
    report.counts = verify_skin_files(
        *session, settings, items, listed, found,
        [&progress](std::string_view name, std::uint64_t index, std::uint64_t total) {
            progress_file(progress, name, index, total);
        },
        reconnects, stop);
    report.counts.failed += listing->unreadable_entries > 0 ? 1 : 0;
    return report;
}

}  // namespace pelter
