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

std::string os_error(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

std::unexpected<std::string> refused(std::string_view why) {
    return std::unexpected(fmt::format("refused: {}", why));
}

// Opens (creating when missing) one folder below `parent` without following a link.
std::expected<FileDescriptor, std::string> enter_folder(const FileDescriptor& parent,
                                                        const std::string& name) {
    if (::mkdirat(parent.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(fmt::format("mkdir {}: {}", name, os_error(errno)));
    }
    int fd = ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return FileDescriptor(fd);
    int error = errno;
    struct stat info {};
    if (::fstatat(parent.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(info.st_mode)) return refused(fmt::format("'{}' is a symbolic link", name));
        if (!S_ISDIR(info.st_mode)) return std::unexpected(fmt::format("'{}' is not a folder", name));
    }
    return std::unexpected(fmt::format("open {}: {}", name, os_error(error)));
}

// A fresh name for the temporary file beside the target; the O_EXCL open
// makes a clash with anything already there harmless.
std::string temporary_name() {
    static std::atomic<unsigned> counter{0};
    return fmt::format(".pelter-{}-{}.part", ::getpid(), counter++);
}

std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(fmt::format("write: {}", os_error(errno)));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

std::expected<void, std::string> replace_file(const FileDescriptor& folder, const std::string& name,
                                              std::span<const std::uint8_t> bytes) {
    struct stat info {};
    if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(info.st_mode)) return refused(fmt::format("'{}' is a symbolic link", name));
        if (S_ISDIR(info.st_mode)) return std::unexpected(fmt::format("'{}' is a folder", name));
    }
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temporary = temporary_name();
        fd = ::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0666);
        if (fd < 0 && errno != EEXIST) return std::unexpected(fmt::format("create: {}", os_error(errno)));
    }
    if (fd < 0) return std::unexpected(std::string("create: no free temporary name"));
    FileDescriptor file(fd);
    auto written = write_all(file.get(), bytes);
    if (written && ::close(file.release()) != 0) {
        written = std::unexpected(fmt::format("write: {}", os_error(errno)));
    }
    if (written && ::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) {
        written = std::unexpected(fmt::format("rename: {}", os_error(errno)));
    }
    if (!written) ::unlinkat(folder.get(), temporary.c_str(), 0);
    return written;
}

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

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<std::vector<std::string>, std::string> pull_path_components(std::string_view name) {
    if (name.empty()) return refused("empty name");
    if (name.find('\0') != std::string_view::npos) return refused("name holds a NUL byte");
    if (name.front() == '/') return refused("absolute name");
    std::vector<std::string> components;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = std::min(name.find('/', start), name.size());
        std::string_view component = name.substr(start, end - start);
        if (component.empty()) return refused("empty path component");
        if (component == "." || component == "..")
            return refused(fmt::format("'{}' path component", component));
        components.emplace_back(component);
        start = end + 1;
    }
    return components;
}

std::expected<FileDescriptor, std::string> open_pull_dir(const std::string& dir) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error)
        return std::unexpected(
            fmt::format("mkdir {}: {} (os error {})", dir, error.message(), error.value()));
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(fmt::format("open {}: {}", dir, os_error(errno)));
    return FileDescriptor(fd);
}

std::expected<void, std::string> write_pulled_file(const FileDescriptor& root, std::string_view name,
                                                   std::span<const std::uint8_t> bytes) {
    auto components = pull_path_components(name);
    if (!components) return std::unexpected(components.error());
    std::optional<FileDescriptor> folder;
    for (std::size_t i = 0; i + 1 < components->size(); ++i) {
        auto next = enter_folder(folder ? *folder : root, (*components)[i]);
        if (!next) return std::unexpected(next.error());
        folder = std::move(*next);
    }
    return replace_file(folder ? *folder : root, components->back(), bytes);
}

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
