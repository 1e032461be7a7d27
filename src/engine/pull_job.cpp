#include "engine/pull_job.hpp"

#include "engine/job_session.hpp"
#include "local/pull.hpp"
#include "engine/transfer_window.hpp"
#include "pelter/reply_data.hpp"
#include "pelter/skins.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace pelter {

namespace {

// A reader that has gone does not stop the pull; a lost message is not an error.
void report(const EventSink<PullEvent>& events, PullEvent::Variant event) {
    (void)events.send(PullEvent{std::move(event)});
}

// The name under which problems of the listing itself are reported.
constexpr std::string_view FILE_LIST = "(file list)";

// What a pull has reported so far, counted for its Done.
struct PullTally {
    const EventSink<PullEvent>& events;
    PullEvent::Done counts;

    void failed(std::string_view name, Error error) {
        ++counts.errors;
        report(events, PullEvent::FileFailed{std::string(name), std::move(error)});
    }
    void written(const std::string& name, std::uint64_t bytes, PullOutcome outcome) {
        ++counts.written;
        counts.bytes += bytes;
        report(events, PullEvent::Written{name, bytes, outcome});
    }
    void kept(const std::string& name) {
        ++counts.kept;
        report(events, PullEvent::Kept{name});
    }
};

std::optional<Session> open_pull_session(const EventSink<PullEvent>& events, const JobRequest& settings) {
    report(events, PullEvent::Connecting{});
    auto session = open_logged_in_session(settings);
    if (!session) {
        report(events, PullEvent::Failed{std::move(session.error())});
        return std::nullopt;
    }
    report(events, PullEvent::LoggedIn{});
    return std::move(*session);
}

// A pull that wrote fewer files than the server holds is never a success:
// whatever the cause, the shortfall becomes an error of its own when no
// file's failure already accounts for it.
void check_every_file_written(PullTally& tally) {
    const PullEvent::Done& counts = tally.counts;
    // A kept file is accounted for: it was read, and its own event tells why it was not written.
    const std::uint64_t accounted = counts.written + counts.kept;
    if (accounted >= counts.total || counts.errors > 0) return;
    tally.failed(FILE_LIST, make_error(ErrorKind::BadReply, fmt::format("{} of {} files were not written",
                                                                        counts.total - accounted, counts.total)));
}

// Whether a listed file may be read, else why not: a name listed twice
// would be written over its first copy, and a refused name is not even read
// from the server.
std::expected<void, Error> may_read(const SkinFile& file, std::set<std::string_view>& seen) {
    if (!seen.insert(file.name).second)
        return std::unexpected(make_error(ErrorKind::BadReply, "listed more than once"));
    if (auto checked = pull_path_components(file.name); !checked) return std::unexpected(std::move(checked.error()));
    return {};
}

// What a pull's transfer does with the listed files: each is read, its
// reply's data written into a temporary file as it arrives, and the file
// compared with its local copy and put in place (as the rule says) once its
// reply has come whole and good. A dry run writes nothing: it compares the
// data with the local copy as it arrives.
class PullReads {
public:
    PullReads(const JobRequest& settings, const std::vector<SkinFile>& files, const FileDescriptor* root, PullRule rule,
              PullTally& tally)
        : settings_(settings), files_(files), root_(root), rule_(rule), tally_(tally), checked_(files.size()),
          pulled_(files.size()), compared_(files.size()) {}

    TransferSteps steps() {
        return {.request = [this](Session& session, std::size_t index) { return request(session, index); },
                .answered = [this](std::size_t index, const std::string& reply) { write(index, reply); },
                .failed =
                    [this](std::size_t index, Error error) {
                        pulled_[index].reset();
                        compared_[index].reset();
                        tally_.failed(files_[index].name, std::move(error));
                    },
                .reconnects = {.reconnecting =
                                   [this](const ReconnectAttempt& attempt) {
                                       report(tally_.events, PullEvent::Reconnecting{attempt.error, attempt.delay,
                                                                                     attempt.attempt, attempt.of});
                                   },
                               .reconnected = [this] { report(tally_.events, PullEvent::Reconnected{}); }}};
    }

private:
    // Each name is checked the first time only: a read again after a
    // reconnect is of a name already let through.
    std::expected<TransferRequest, Error> request(Session& session, std::size_t index) {
        const SkinFile& file = files_[index];
        report(tally_.events, PullEvent::Reading{file.name, index + 1, files_.size()});
        if (!checked_[index]) {
            checked_[index] = true;
            if (auto allowed = may_read(file, seen_); !allowed) return std::unexpected(std::move(allowed.error()));
        }
        TransferRequest request{.command = read_skin_file_request(session, settings_.skin_name, file.name),
                                .weight = expected_reply_bytes(file.size)};
        // A read again after a lost connection starts from nothing.
        if (rule_.dry_run) request.data = data_into(compared_[index].emplace(root_, file.name));
        else request.data = data_into(pulled_[index].emplace(*root_));
        return request;
    }

    void write(std::size_t index, const std::string& reply) {
        const SkinFile& file = files_[index];
        // A streamed reply's data is in its file already and the reply holds
        // none; one that came whole brings it.
        auto bytes = read_skin_file_reply(reply);
        std::optional<ArrivingFile> pulled = std::exchange(pulled_[index], std::nullopt);
        std::optional<ArrivingComparison> compared = std::exchange(compared_[index], std::nullopt);
        if (!bytes) return tally_.failed(file.name, std::move(bytes.error()));
        if (rule_.dry_run) {
            (void)compared->write(*bytes);
            return tally(file.name, compared->size(), compared->outcome(rule_));
        }
        if (auto written = pulled->write(*bytes); !written) return tally_.failed(file.name, std::move(written.error()));
        tally(file.name, pulled->size(), pulled->place(file.name, rule_));
    }

    // The reply data of a read, into `arriving` (a file, or a dry run's comparison).
    template <typename Arriving>
    static ReplyData data_into(Arriving& arriving) {
        return ReplyData{.begin = [&arriving] { return arriving.restart(); },
                         .write = [&arriving](std::span<const std::uint8_t> bytes) { return arriving.write(bytes); }};
    }

    void tally(const std::string& name, std::uint64_t bytes, std::expected<PullOutcome, Error> placed) {
        if (!placed) return tally_.failed(name, std::move(placed.error()));
        if (*placed == PullOutcome::Kept) return tally_.kept(name);
        tally_.written(name, bytes, *placed);
    }

    const JobRequest& settings_;
    const std::vector<SkinFile>& files_;
    const FileDescriptor* root_;  // absent in a dry run into a folder not there yet
    PullRule rule_;
    PullTally& tally_;
    std::vector<bool> checked_;
    std::set<std::string_view> seen_;
    // The file each read in flight writes into; gone once placed or failed,
    // and with the pull: a read cut short leaves nothing.
    std::vector<std::optional<ArrivingFile>> pulled_;
    std::vector<std::optional<ArrivingComparison>> compared_;  // a dry run's, in its place
};

// The folder to pull into: made when missing, except for a dry run, which
// makes nothing and finds it absent.
std::expected<std::optional<FileDescriptor>, Error> open_target(const std::string& dir, PullRule rule) {
    if (rule.dry_run) return open_existing_pull_dir(dir);
    auto made = open_pull_dir(dir);
    if (!made) return std::unexpected(std::move(made.error()));
    return std::optional<FileDescriptor>(std::move(*made));
}

// Leaves in `files` the entries named in `names`, in the listing's order;
// gives how many files were asked for.
std::uint64_t keep_only(std::vector<SkinFile>& files, const std::vector<std::string>& names) {
    const std::set<std::string_view> wanted(names.begin(), names.end());
    std::erase_if(files, [&wanted](const SkinFile& file) { return !wanted.contains(file.name); });
    return wanted.size();
}

}  // namespace

void run_pull(const PullRequest& request, const EventSink<PullEvent>& events, std::stop_token stop) {
    const JobRequest& settings = request.job;
    auto root = open_target(request.dir, request.rule);
    if (!root) return report(events, PullEvent::Failed{std::move(root.error())});
    auto session = open_pull_session(events, settings);
    if (!session) return;  // already reported

    report(events, PullEvent::Listing{});
    auto listing = list_skin_file_listing(*session, settings.skin_name);
    if (!listing) return report(events, PullEvent::Failed{std::move(listing.error())});
    PullTally tally{events, {}};
    const bool whole_skin = request.only.empty();
    // Entries of the listing that name no readable file are files the server
    // holds all the same.
    tally.counts.total = whole_skin ? listing->files.size() + listing->unreadable_entries
                                    : keep_only(listing->files, request.only);
    report(events, PullEvent::Listed{listing->files.size()});
    if (whole_skin && listing->unreadable_entries > 0)
        tally.failed(FILE_LIST,
                     make_error(ErrorKind::BadReply, fmt::format("{} of {} entries of the file list could not be read",
                                                                 listing->unreadable_entries, tally.counts.total)));
    TransferOutcome outcome;
    {
        PullReads reads(settings, listing->files, *root ? &**root : nullptr, request.rule, tally);
        // The reads a broken connection left unanswered go again once every file has had its turn.
        outcome = run_transfer(*session, settings, listing->files.size(), reads.steps(), ResendLost::AfterPass, stop);
    }  // the reads a stop left take their temporary files with them, before the pull's end is told
    // A stopped pull tells what it left; its shortfall is no error.
    if (stop.stop_requested())
        return report(events, PullEvent::Stopped{tally.counts, outcome.unanswered, outcome.not_sent});
    check_every_file_written(tally);
    report(events, tally.counts);
}

}  // namespace pelter
