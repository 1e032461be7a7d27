/*
 * Runs a whole comparison as a series of events: walk the folder, log in, list the skin's files,
 * then compare. A failure in one of the first three steps ends the run with a Failed event;
 * otherwise it ends with Done, which carries the report. The read-back takes the same path,
 * narrowed to a set of names. The remaining functions judge the counts or word a problem for a
 * deploy.
 */
#include "engine/verify_job.hpp"

#include "engine/job_session.hpp"
#include "engine/reconnect.hpp"
#include "local/source_walk.hpp"
#include "pelter/skins.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include <fmt/format.h>

namespace pelter {
namespace {

// Each event built from its alternative in place.
template <class Step>
void report(const EventSink<VerifyEvent>& events, Step step) {
    events.send(VerifyEvent{std::move(step)});
}

// An absent `only` keeps every item, while an empty set keeps none. The tree's order is kept, not
// the set's: a, b, c with only {c, a} gives a, c.
std::vector<UploadItem> items_to_compare(const SourceTree& tree, const std::optional<std::set<std::string>>& only) {
    std::vector<UploadItem> items;
    std::ranges::copy_if(tree.items, std::back_inserter(items),
                         [&only](const UploadItem& item) { return !only || only->contains(item.name); });
    return items;
}

// The reconnects of the reads, reported as a deploy's are.
ReconnectReports reconnect_reports(const EventSink<VerifyEvent>& events) {
    // Both callbacks refer to the caller's sink, which must outlive the returned reports.
    return {
        .reconnecting =
            [&events](const ReconnectAttempt& attempt) {
                report(events, VerifyEvent::Reconnecting{attempt.error, attempt.delay, attempt.attempt, attempt.of});
            },
        .reconnected = [&events] { report(events, VerifyEvent::Reconnected{}); }};
}

}  // namespace

// A stop fails the check even with no problem found, since some files may be unread. With 2
// server-only files and nothing else wrong, the result is true unless `strict`.
bool verify_passed(const VerifyCounts& counts, bool strict) {
    return !counts.stopped && counts.differ == 0 && counts.missing == 0 && counts.failed == 0 &&
           (!strict || counts.server_only == 0);
}

// `stop` is handed only to the comparison, so the walk, the login and the listing are not cut
// short by it.
void run_verify(const VerifyRequest& request, const EventSink<VerifyEvent>& events, std::stop_token stop) {
    const JobRequest& job = request.job;
    // The folder first: a folder that cannot be read needs no connection. What
    // a deploy leaves home (.pelterignore, the built-in list) is not compared.
    auto walked = walk_source_tree(request.dir, job.excludes);
    if (!walked) return report(events, VerifyEvent::Failed{std::move(walked.error())});
    const std::vector<UploadItem> items = items_to_compare(*walked, request.only);

    report(events, VerifyEvent::Connecting{});
    auto session = open_logged_in_session(job);
    if (!session) return report(events, VerifyEvent::Failed{std::move(session.error())});
    report(events, VerifyEvent::LoggedIn{});

    report(events, VerifyEvent::ListingFiles{});
    auto listing = list_skin_file_listing(*session, job.skin_name);
    if (!listing) return report(events, VerifyEvent::Failed{std::move(listing.error())});
    // Only the files are moved out; the count of unreadable entries is still read from `listing`
    // below.
    std::vector<SkinFile> listed = std::move(listing->files);
    // The event gets its own copy, so the narrowing that follows does not change what it shows.
    report(events, VerifyEvent::Listed{listed});
    // A deploy's read-back asks only after its own files; the rest of the
    // skin is not its business.
    if (request.only)
        std::erase_if(listed, [&request](const SkinFile& file) { return !request.only->contains(file.name); });

    VerifyReport verified{.skin = job.skin_name, .dir = request.dir};
    // Each problem is kept for the final report and sent at once, so the report's order is that of
    // the events.
    auto found = [&](const VerifyProblem& problem) {
        verified.problems.push_back(problem);
        report(events, VerifyEvent::Problem{problem});
    };
    // Entries of the listing that name no readable file cannot be compared.
    if (listing->unreadable_entries > 0)
        found({.kind = VerifyProblem::Kind::Failed,
               .name = "(file list)",
               .error = fmt::format("{} entries of the file list could not be read", listing->unreadable_entries)});
    report(events, VerifyEvent::Comparing{items.size()});
    // This assignment replaces the counts as a whole, so anything added to them earlier would be
    // lost.
    verified.counts = verify_skin_files(
        *session, job, items, listed, found,
        [&events](std::string_view name, std::uint64_t index, std::uint64_t total) {
            report(events, VerifyEvent::Reading{std::string(name), index, total});
        },
        reconnect_reports(events), stop);
    // Matches the single problem reported for the list above: 3 unreadable entries add 1, not 3.
    // It also makes verify_passed return false.
    verified.counts.failed += listing->unreadable_entries > 0 ? 1 : 0;
    report(events, VerifyEvent::Done{std::move(verified)});
}

void run_read_back(const JobRequest& job, const std::set<std::string>& stored, const EventSink<VerifyEvent>& events,
                   std::stop_token stop) {
    run_verify({.job = job, .dir = job.source_dir, .only = stored}, events, std::move(stop));
}

std::string read_back_error(const VerifyProblem& problem) {
    switch (problem.kind) {
        case VerifyProblem::Kind::Differs:
            if (problem.offset) return fmt::format("read back: first difference at byte {}", *problem.offset);
            return fmt::format("read back: {} bytes on the server, {} in the folder", problem.server_size,
                               problem.local_size);
        case VerifyProblem::Kind::Missing: return "read back: not on the server";
        // Can arise in a read-back when a stored name is on the server's list but no longer among
        // the files walked.
        case VerifyProblem::Kind::ServerOnly: return "read back: not in the folder";
        case VerifyProblem::Kind::Failed: return "read back: " + problem.error;
    }
    return "read back failed";
}

}  // namespace pelter
