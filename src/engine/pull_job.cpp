#include "engine/pull_job.hpp"

#include "engine/job_session.hpp"
#include "local/pull.hpp"
#include "engine/read_window.hpp"
#include "engine/reconnect.hpp"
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

// A read the connection lost before its reply came: read again once
// connected again, or failed with `error` when that cannot be.
struct LostRead {
    std::size_t index;
    Error error;
};

// What a stop left of a pull: reads sent and not answered in time, and
// files never asked for.
struct StopCounts {
    std::uint64_t unanswered = 0;
    std::uint64_t not_read = 0;
};

// A read of files, several in flight on one connection. With `lost`, a read
// that fails because the connection broke is kept there instead of failed.
struct ReadPass {
    const std::vector<SkinFile>& files;
    const FileDescriptor* root;  // absent in a dry run into a folder not there yet
    PullRule rule;
    PullTally& tally;
    std::vector<LostRead>* lost;
    StopCounts& stopped;

    void failed(std::size_t index, Error error) {
        if (lost && error.kind == ErrorKind::Transport) return lost->push_back({index, std::move(error)});
        tally.failed(files[index].name, std::move(error));
    }
};

// Each file is compared with its local copy and written (as the rule says)
// when its read's reply is taken: the reply is all there is to compare with.
ReadWindow::ReplyHandler write_each_reply(ReadPass& pass) {
    return [&pass](std::size_t index, std::expected<Bytes, Error> bytes) {
        const SkinFile& file = pass.files[index];
        if (!bytes) return pass.failed(index, std::move(bytes.error()));
        auto placed = pull_file_into(pass.root, file.name, *bytes, pass.rule);
        if (!placed) return pass.tally.failed(file.name, std::move(placed.error()));
        if (*placed == PullOutcome::Kept) return pass.tally.kept(file.name);
        pass.tally.written(file.name, bytes->size(), *placed);
    };
}

// Whether a listed file may be read, else its failure told: a name listed
// twice would be written over its first copy, and a refused name is not
// even read from the server.
bool may_read(const SkinFile& file, std::set<std::string_view>& seen, PullTally& tally) {
    if (!seen.insert(file.name).second) {
        tally.failed(file.name, make_error(ErrorKind::BadReply, "listed more than once"));
        return false;
    }
    if (auto checked = pull_path_components(file.name); !checked) {
        tally.failed(file.name, std::move(checked.error()));
        return false;
    }
    return true;
}

// Reads the files of `chosen` (indices into `pass.files`), several in
// flight, and writes each as its reply comes. With `seen`, each name is
// checked first (the first pass over the list).
// A stop sends no more reads and waits only briefly for those in flight.
void read_files(Session& session, const JobRequest& settings, const std::vector<std::size_t>& chosen,
                ReadPass& pass, std::set<std::string_view>* seen, const std::stop_token& stop) {
    ReadWindow reads(session, settings.in_flight, write_each_reply(pass), stop);
    for (std::size_t at = 0; at < chosen.size(); ++at) {
        const std::size_t index = chosen[at];
        const SkinFile& file = pass.files[index];
        // With one read in flight, the earlier file's outcome comes before
        // this file's start, as when each read waited for its reply.
        reads.make_room();
        if (reads.stopped()) {
            pass.stopped.not_read += chosen.size() - at;
            break;
        }
        report(pass.tally.events, PullEvent::Reading{file.name, index + 1, pass.files.size()});
        if (seen && !may_read(file, *seen, pass.tally)) continue;
        auto sent = reads.send(index, read_skin_file_request(session, settings.skin_name, file.name), file.size);
        if (!sent) {
            pass.failed(index, std::move(sent.error()));
        } else if (!*sent) {
            pass.stopped.not_read += chosen.size() - at;
            break;
        }
    }
    reads.drain();
    pass.stopped.unanswered += reads.unanswered();
}

// Reads every readable listed file and writes each as its reply comes. When
// the connection breaks, connects again while the pull may, and reads again
// what the broken connection left unanswered.
// After a stop the reads the broken connection left are unanswered, not
// failed, and no reconnect is made.
void pull_files(Session& session, const JobRequest& settings, const std::vector<SkinFile>& files,
                const FileDescriptor* root, PullRule rule, PullTally& tally, StopCounts& stopped,
                const std::stop_token& stop) {
    Reconnects reconnects(settings);
    std::set<std::string_view> seen;
    std::vector<std::size_t> chosen(files.size());
    for (std::size_t index = 0; index < files.size(); ++index) chosen[index] = index;
    for (bool first = true; !chosen.empty(); first = false) {
        std::vector<LostRead> lost;
        ReadPass pass{files, root, rule, tally, reconnects.left() ? &lost : nullptr, stopped};
        read_files(session, settings, chosen, pass, first ? &seen : nullptr, stop);
        if (lost.empty()) return;
        if (stop.stop_requested()) {
            stopped.unanswered += lost.size();
            return;
        }
        std::ranges::sort(lost, {}, &LostRead::index);
        Error error = lost.front().error;
        auto fresh = reconnects.reconnect(error, stop, [&tally](const ReconnectAttempt& attempt) {
            report(tally.events, PullEvent::Reconnecting{attempt.error, attempt.delay, attempt.attempt, attempt.of});
        });
        if (!fresh && stop.stop_requested()) {
            stopped.unanswered += lost.size();
            return;
        }
        if (!fresh) {
            for (LostRead& read : lost) tally.failed(files[read.index].name, std::move(read.error));
            return;
        }
        session = std::move(*fresh);
        report(tally.events, PullEvent::Reconnected{});
        chosen.clear();
        for (const LostRead& read : lost) chosen.push_back(read.index);
    }
}

// The folder to pull into: made when missing, except for a dry run, which
// makes nothing and finds it absent.
std::expected<std::optional<FileDescriptor>, Error> open_target(const std::string& dir, PullRule rule) {
    if (rule.dry_run) return open_existing_pull_dir(dir);
    auto made = open_pull_dir(dir);
    if (!made) return std::unexpected(std::move(made.error()));
    return std::optional<FileDescriptor>(std::move(*made));
}

}  // namespace

void run_pull_job(EventSink<PullEvent> events, JobRequest settings, std::string dir, PullRule rule) {
    run_stoppable_pull_job(std::move(events), std::move(settings), std::move(dir), rule, std::stop_token());
}

void run_stoppable_pull_job(EventSink<PullEvent> events, JobRequest settings, std::string dir, PullRule rule,
                            std::stop_token stop) {
    auto root = open_target(dir, rule);
    if (!root) return report(events, PullEvent::Failed{std::move(root.error())});
    auto session = open_pull_session(events, settings);
    if (!session) return;  // already reported

    report(events, PullEvent::Listing{});
    auto listing = list_skin_file_listing(*session, settings.skin_name);
    if (!listing) return report(events, PullEvent::Failed{std::move(listing.error())});
    report(events, PullEvent::Listed{listing->files.size()});

    PullTally tally{events, {}};
    // Entries of the listing that name no readable file are files the server
    // holds all the same.
    tally.counts.total = listing->files.size() + listing->unreadable_entries;
    if (listing->unreadable_entries > 0)
        tally.failed(FILE_LIST, make_error(ErrorKind::BadReply,
                                           fmt::format("{} of {} entries of the file list could not be read",
                                                       listing->unreadable_entries, tally.counts.total)));
    StopCounts stopped;
    pull_files(*session, settings, listing->files, *root ? &**root : nullptr, rule, tally, stopped, stop);
    // A stopped pull tells what it left; its shortfall is no error.
    if (stop.stop_requested())
        return report(events, PullEvent::Stopped{tally.counts, stopped.unanswered, stopped.not_read});
    check_every_file_written(tally);
    report(events, tally.counts);
}

}  // namespace pelter
