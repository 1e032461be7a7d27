#include "pull_job.hpp"

#include "job_session.hpp"
#include "pull.hpp"
#include "read_window.hpp"
#include "pelter/skins.hpp"

#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace pelter {

namespace {

// A reader that has gone does not stop the pull; a lost message is not an error.
void report(const Sender<PullEvent>& events, PullEvent::Variant event) {
    (void)events.send(PullEvent{std::move(event)});
}

// The name under which problems of the listing itself are reported.
constexpr std::string_view FILE_LIST = "(file list)";

// What a pull has reported so far, counted for its Done.
struct PullTally {
    const Sender<PullEvent>& events;
    PullEvent::Done counts;

    void failed(std::string_view name, Error error) {
        ++counts.errors;
        report(events, PullEvent::FileFailed{std::string(name), std::move(error)});
    }
    void written(const std::string& name, std::uint64_t bytes) {
        ++counts.written;
        counts.bytes += bytes;
        report(events, PullEvent::Written{name, bytes});
    }
};

std::optional<Session> open_pull_session(const Sender<PullEvent>& events, const ConnectionSettings& settings) {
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
    if (counts.written >= counts.total || counts.errors > 0) return;
    tally.failed(FILE_LIST, make_error(ErrorKind::BadReply, fmt::format("{} of {} files were not written",
                                                                     counts.total - counts.written, counts.total)));
}

// Each file is written when its read's reply is taken.
ReadWindow::ReplyHandler write_each_reply(const std::vector<SkinFile>& files, const FileDescriptor& root,
                                          PullTally& tally) {
    return [&files, &root, &tally](std::size_t index, std::expected<Bytes, Error> bytes) {
        const SkinFile& file = files[index];
        if (!bytes) return tally.failed(file.name, std::move(bytes.error()));
        if (auto written = write_pulled_file(root, file.name, *bytes); !written)
            return tally.failed(file.name, std::move(written.error()));
        tally.written(file.name, bytes->size());
    };
}

// Reads every listed file, several in flight, and writes each as its reply comes.
void pull_files(Session& session, const ConnectionSettings& settings, const std::vector<SkinFile>& files,
                const FileDescriptor& root, PullTally& tally) {
    ReadWindow reads(session, settings.window, write_each_reply(files, root, tally));
    std::set<std::string_view> seen;
    std::uint64_t index = 0;
    for (const SkinFile& file : files) {
        // With one read in flight, the earlier file's outcome comes before
        // this file's start, as when each read waited for its reply.
        reads.make_room();
        report(tally.events, PullEvent::Reading{file.name, ++index, files.size()});
        // A name listed twice would be written over its first copy.
        if (!seen.insert(file.name).second) {
            tally.failed(file.name, make_error(ErrorKind::BadReply, "listed more than once"));
            continue;
        }
        // A refused name is not even read from the server.
        if (auto checked = pull_path_components(file.name); !checked) {
            tally.failed(file.name, std::move(checked.error()));
            continue;
        }
        auto sent = reads.send(index - 1, read_skin_file_request(session, settings.skin_name, file.name),
                               file.size);
        if (!sent) tally.failed(file.name, std::move(sent.error()));
    }
    reads.drain();
}

}  // namespace

void run_pull_job(Sender<PullEvent> events, ConnectionSettings settings, std::string dir) {
    auto root = open_pull_dir(dir);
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
    pull_files(*session, settings, listing->files, *root, tally);
    check_every_file_written(tally);
    report(events, tally.counts);
}

}  // namespace pelter
