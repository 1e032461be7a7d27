#include "pull.hpp"

#include "event_text.hpp"
#include "jobs.hpp"
#include "read_window.hpp"
#include "pelter/skins.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelter {

namespace {

void report(Progress& progress, const DeployEvent& event, std::string_view skin) {
    if (auto line = deploy_event_line(event, skin)) progress_line(progress, *line);
}

// The name under which problems of the listing itself are reported.
constexpr std::string_view FILE_LIST = "(file list)";

void fail(PullResult& result, Progress& progress, std::string_view name, std::string error) {
    report(progress, DeployEvent{DeployEvent::FileFailed{std::string(name), error}}, result.skin);
    result.failures.push_back(FileFailure{std::string(name), std::move(error)});
}

// A pull that wrote fewer files than the server holds is never a success:
// whatever the cause, the shortfall becomes an error of its own when no
// file's failure already accounts for it.
void check_every_file_written(PullResult& result, Progress& progress) {
    if (result.written.size() >= result.total || !result.failures.empty()) return;
    fail(result, progress, FILE_LIST,
         fmt::format("{} of {} files were not written", result.total - result.written.size(), result.total));
}

// Each file is written when its read's reply is taken.
ReadWindow::ReplyHandler write_each_reply(const std::vector<SkinFile>& files, const FileDescriptor& root,
                                          PullResult& result, Progress& progress) {
    return [&files, &root, &result, &progress](std::size_t index, std::expected<Bytes, std::string> bytes) {
        const SkinFile& file = files[index];
        if (!bytes) return fail(result, progress, file.name, std::move(bytes.error()));
        if (auto written = write_pulled_file(root, file.name, *bytes); !written)
            return fail(result, progress, file.name, std::move(written.error()));
        result.written.push_back(PulledFile{file.name, bytes->size()});
    };
}

}  // namespace

std::expected<PullResult, std::string> pull_skin(const ConnectionSettings& settings, const std::string& dir,
                                                 Progress& progress) {
    auto root = open_pull_dir(dir);
    if (!root) return std::unexpected(root.error());

    // The deploy's connect step, so that its lines read as they do there.
    auto [sender, receiver] = make_channel<DeployEvent>();
    auto session = connect_and_login(settings, sender);
    while (auto event = receiver.try_receive()) {
        if (!std::holds_alternative<DeployEvent::Failed>(event->value))
            report(progress, *event, settings.skin_name);
    }
    if (!session) return std::unexpected(session.error());

    progress_line(progress, list_files_start_line(settings.skin_name));
    auto listing = list_skin_file_listing(*session, settings.skin_name);
    if (!listing) return std::unexpected(listing.error());
    const std::vector<SkinFile>& files = listing->files;
    progress_line(progress, job_event_line(JobEvent{JobEvent::Files{files, settings.skin_name}}));

    PullResult result;
    result.skin = settings.skin_name;
    result.dir = dir;
    // Entries of the listing that name no readable file are files the server
    // holds all the same.
    result.total = files.size() + listing->unreadable_entries;
    if (listing->unreadable_entries > 0)
        fail(result, progress, FILE_LIST,
             fmt::format("{} of {} entries of the file list could not be read",
                         listing->unreadable_entries, result.total));
    ReadWindow reads(*session, settings.window, write_each_reply(files, *root, result, progress));
    std::set<std::string_view> seen;
    std::uint64_t index = 0;
    for (const SkinFile& file : files) {
        // With one read in flight, the earlier file's outcome comes before
        // this file's start, as when each read waited for its reply.
        reads.make_room();
        progress_file(progress, file.name, ++index, files.size());
        // A name listed twice would be written over its first copy.
        if (!seen.insert(file.name).second) {
            fail(result, progress, file.name, "listed more than once");
            continue;
        }
        // A refused name is not even read from the server.
        if (auto checked = pull_path_components(file.name); !checked) {
            fail(result, progress, file.name, checked.error());
            continue;
        }
        auto sent = reads.send(index - 1, read_skin_file_request(*session, settings.skin_name, file.name),
                               file.size);
        if (!sent) fail(result, progress, file.name, std::move(sent.error()));
    }
    reads.drain();
    check_every_file_written(result, progress);
    std::uint64_t bytes = 0;
    for (const PulledFile& f : result.written) bytes += f.bytes;
    progress_line(progress, fmt::format("Done. {}/{} files downloaded ({} bytes), {} errors",
                                        result.written.size(), result.total, bytes, result.failures.size()));
    return result;
}

}  // namespace pelter
