#include "local/pull.hpp"

#include "pelter/error.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelter {

namespace {

std::unexpected<Error> local_problem(std::string detail, std::string context = {}) {
    return std::unexpected(make_error(ErrorKind::LocalFile, std::move(detail), std::move(context)));
}

std::unexpected<Error> local_os_error(int number, std::string context) {
    return std::unexpected(system_error(ErrorKind::LocalFile, number, std::move(context)));
}

std::unexpected<Error> refused(std::string why) { return local_problem(std::move(why), "refused"); }

// The refusal of what stands at `name` below `parent` when it is no folder
// to go into; `error` is why opening it as one failed.
std::unexpected<Error> not_a_folder(const FileDescriptor& parent, const std::string& name, int error) {
    struct stat info {};
    if (::fstatat(parent.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(info.st_mode)) return refused(fmt::format("'{}' is a symbolic link", name));
        if (!S_ISDIR(info.st_mode)) return local_problem(fmt::format("'{}' is not a folder", name));
    }
    return local_os_error(error, "open " + name);
}

// Opens (creating when missing) one folder below `parent` without following a link.
std::expected<FileDescriptor, Error> enter_folder(const FileDescriptor& parent, const std::string& name) {
    if (::mkdirat(parent.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
        return local_os_error(errno, "mkdir " + name);
    }
    int fd = ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return FileDescriptor(fd);
    return not_a_folder(parent, name, errno);
}

// As enter_folder, but a missing folder is not made: absent instead.
std::expected<std::optional<FileDescriptor>, Error> look_into_folder(const FileDescriptor& parent,
                                                                     const std::string& name) {
    int fd = ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return std::optional<FileDescriptor>(FileDescriptor(fd));
    if (errno == ENOENT) return std::optional<FileDescriptor>();
    return not_a_folder(parent, name, errno);
}

// A fresh name for the temporary file beside the target; the O_EXCL open
// makes a clash with anything already there harmless.
std::string temporary_name() {
    static std::atomic<unsigned> counter{0};
    return fmt::format(".pelter-{}-{}.part", ::getpid(), counter++);
}

std::expected<void, Error> write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return local_os_error(errno, "write");
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

// A new temporary file in `folder`, open for writing; its name in `name`.
std::expected<FileDescriptor, Error> create_temporary(const FileDescriptor& folder, std::string& name) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = temporary_name();
        const int fd = ::openat(folder.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) return FileDescriptor(fd);
        if (errno != EEXIST) return local_os_error(errno, "create");
    }
    return local_problem("no free temporary name", "create");
}

std::expected<void, Error> replace_file(const FileDescriptor& folder, const std::string& name,
                                        std::span<const std::uint8_t> bytes) {
    struct stat info {};
    if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(info.st_mode)) return refused(fmt::format("'{}' is a symbolic link", name));
        if (S_ISDIR(info.st_mode)) return local_problem(fmt::format("'{}' is a folder", name));
    }
    std::string temporary;
    auto created = create_temporary(folder, temporary);
    if (!created) return std::unexpected(std::move(created.error()));
    FileDescriptor file = std::move(*created);
    auto written = write_all(file.get(), bytes);
    if (written && ::close(file.release()) != 0) {
        written = local_os_error(errno, "write");
    }
    if (written && ::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) {
        written = local_os_error(errno, "rename");
    }
    if (!written) ::unlinkat(folder.get(), temporary.c_str(), 0);
    return written;
}

// How the local file of a name stands against the server's bytes.
enum class LocalCopy { Absent, Same, Differs };

// What a local copy is compared with: the server's bytes, held or in a file.
struct ServerCopy {
    std::uint64_t size;
    // Whether the open local file (of the same size) holds exactly these bytes.
    std::function<std::expected<bool, Error>(int local)> same_as;
};

// Reads up to `into.size()` bytes (fewer only at the end); gives their count.
std::expected<std::size_t, Error> read_fully(int fd, std::span<std::uint8_t> into) {
    std::size_t got = 0;
    while (got < into.size()) {
        const ssize_t count = ::read(fd, into.data() + got, into.size() - got);
        if (count < 0) {
            if (errno == EINTR) continue;
            return local_os_error(errno, "read");
        }
        if (count == 0) break;
        got += static_cast<std::size_t>(count);
    }
    return got;
}

// Whether the open file's bytes are exactly `bytes`; it is read in pieces.
std::expected<bool, Error> holds_exactly(int fd, std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, 64 * 1024> buffer{};
    for (;;) {
        auto got = read_fully(fd, buffer);
        if (!got) return std::unexpected(std::move(got.error()));
        if (*got == 0) return bytes.empty();
        if (*got > bytes.size() || !std::equal(buffer.begin(), buffer.begin() + *got, bytes.begin())) return false;
        bytes = bytes.subspan(*got);
    }
}

// Whether the two open files hold the same bytes, each read in pieces from its start.
std::expected<bool, Error> hold_the_same(int local, int other) {
    std::vector<std::uint8_t> ours(64 * 1024), theirs(64 * 1024);
    for (std::uint64_t at = 0;; at += ours.size()) {
        auto got = read_fully(local, ours);
        if (!got) return std::unexpected(std::move(got.error()));
        const ssize_t read = ::pread(other, theirs.data(), theirs.size(), static_cast<off_t>(at));
        if (read < 0) return local_os_error(errno, "read");
        if (static_cast<std::size_t>(read) != *got || !std::equal(ours.begin(), ours.begin() + read, theirs.begin()))
            return false;
        if (*got < ours.size()) return true;
    }
}

// The local file `name` below `folder` against the server's copy. Anything
// there that is not a regular file counts as differing (it is the operator's
// too), except a link or a folder, which are refused as replace_file would.
std::expected<LocalCopy, Error> compare_local_copy(const FileDescriptor& folder, const std::string& name,
                                                   const ServerCopy& server) {
    struct stat info {};
    if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return LocalCopy::Absent;
        return local_os_error(errno, "stat " + name);
    }
    if (S_ISLNK(info.st_mode)) return refused(fmt::format("'{}' is a symbolic link", name));
    if (S_ISDIR(info.st_mode)) return local_problem(fmt::format("'{}' is a folder", name));
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != server.size) return LocalCopy::Differs;
    // Non-blocking: what was a regular file a moment ago may be a pipe now.
    int fd = ::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return local_os_error(errno, "open " + name);
    FileDescriptor file(fd);
    auto same = server.same_as(file.get());
    if (!same) return std::unexpected(in_step(std::move(same.error()), name));
    return *same ? LocalCopy::Same : LocalCopy::Differs;
}

// The writing rule: a new file is written, an equal one left, one that
// differs kept unless the pull is forced.
PullOutcome outcome_for(LocalCopy local, PullRule rule) {
    switch (local) {
        case LocalCopy::Absent: return PullOutcome::Created;
        case LocalCopy::Same: return PullOutcome::Unchanged;
        case LocalCopy::Differs: return rule.force ? PullOutcome::Overwritten : PullOutcome::Kept;
    }
    return PullOutcome::Kept;
}

}  // namespace

std::expected<std::vector<std::string>, Error> pull_path_components(std::string_view name) {
    if (name.empty()) return refused("empty name");
    if (name.find('\0') != std::string_view::npos) return refused("name holds a NUL byte");
    if (name.front() == '/') return refused("absolute name");
    std::vector<std::string> components;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = std::min(name.find('/', start), name.size());
        std::string_view component = name.substr(start, end - start);
        if (component.empty()) return refused("empty path component");
        if (component == "." || component == "..") return refused(fmt::format("'{}' path component", component));
        components.emplace_back(component);
        start = end + 1;
    }
    return components;
}

std::expected<FileDescriptor, Error> open_pull_dir(const std::string& dir) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) return local_os_error(error.value(), "mkdir " + dir);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return local_os_error(errno, "open " + dir);
    return FileDescriptor(fd);
}

std::expected<std::optional<FileDescriptor>, Error> open_existing_pull_dir(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) return std::optional<FileDescriptor>(FileDescriptor(fd));
    if (errno == ENOENT) return std::optional<FileDescriptor>();
    return local_os_error(errno, "open " + dir);
}

namespace {

// The folder a file of the name goes into below `root` (absent: a dry run's
// folder not there yet), made as the rule says; absent when a dry run finds
// part of the path missing: every file there would be new.
std::expected<std::optional<FileDescriptor>, Error> folder_for(const FileDescriptor* root,
                                                               const std::vector<std::string>& components,
                                                               PullRule rule) {
    std::optional<FileDescriptor> folder;
    if (root == nullptr) return folder;
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        const FileDescriptor& parent = folder ? *folder : *root;
        if (rule.dry_run) {
            auto next = look_into_folder(parent, components[i]);
            if (!next) return std::unexpected(next.error());
            if (!*next) return std::optional<FileDescriptor>();
            folder = std::move(**next);
        } else {
            auto next = enter_folder(parent, components[i]);
            if (!next) return std::unexpected(next.error());
            folder = std::move(*next);
        }
    }
    // The root itself, as a folder of its own.
    if (!folder) {
        const int fd = ::dup(root->get());
        if (fd < 0) return local_os_error(errno, "open");
        folder.emplace(fd);
    }
    return folder;
}

// Where `name` goes and what becomes of it against the server's copy.
struct Placement {
    std::optional<FileDescriptor> folder;  // absent: a dry run's, not there yet
    std::string leaf;
    PullOutcome outcome;
    bool writes;
};

std::expected<Placement, Error> plan_placement(const FileDescriptor* root, std::string_view name,
                                               const ServerCopy& server, PullRule rule) {
    auto components = pull_path_components(name);
    if (!components) return std::unexpected(components.error());
    auto folder = folder_for(root, *components, rule);
    if (!folder) return std::unexpected(std::move(folder.error()));
    Placement placement{std::move(*folder), components->back(), PullOutcome::Created, false};
    if (!placement.folder) return placement;
    auto local = compare_local_copy(*placement.folder, placement.leaf, server);
    if (!local) return std::unexpected(local.error());
    placement.outcome = outcome_for(*local, rule);
    const bool changes = placement.outcome == PullOutcome::Created || placement.outcome == PullOutcome::Overwritten;
    placement.writes = changes && !rule.dry_run;
    return placement;
}

}  // namespace

std::expected<PullOutcome, Error> pull_file_into(const FileDescriptor* root, std::string_view name,
                                                 std::span<const std::uint8_t> bytes, PullRule rule) {
    const ServerCopy server{bytes.size(), [bytes](int local) { return holds_exactly(local, bytes); }};
    auto placement = plan_placement(root, name, server, rule);
    if (!placement) return std::unexpected(std::move(placement.error()));
    if (placement->writes) {
        if (auto written = replace_file(*placement->folder, placement->leaf, bytes); !written)
            return std::unexpected(written.error());
    }
    return placement->outcome;
}

ArrivingFile::ArrivingFile(const FileDescriptor& root) noexcept : root_(&root) {}

ArrivingFile::ArrivingFile(ArrivingFile&& other) noexcept
    : root_(other.root_), file_(std::move(other.file_)), temporary_(std::move(other.temporary_)), size_(other.size_) {
    other.temporary_.clear();
}

ArrivingFile::~ArrivingFile() {
    if (!temporary_.empty()) ::unlinkat(root_->get(), temporary_.c_str(), 0);
}

std::expected<void, Error> ArrivingFile::open() {
    if (file_) return {};
    auto created = create_temporary(*root_, temporary_);
    if (!created) return std::unexpected(std::move(created.error()));
    file_ = std::move(*created);
    return {};
}

std::expected<void, Error> ArrivingFile::restart() {
    if (!file_ || size_ == 0) return {};
    if (::ftruncate(file_->get(), 0) != 0 || ::lseek(file_->get(), 0, SEEK_SET) != 0)
        return local_os_error(errno, "write");
    size_ = 0;
    return {};
}

std::expected<void, Error> ArrivingFile::write(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return {};
    if (auto opened = open(); !opened) return opened;
    if (auto written = write_all(file_->get(), bytes); !written) return written;
    size_ += bytes.size();
    return {};
}

std::expected<PullOutcome, Error> ArrivingFile::place(std::string_view name, PullRule rule) {
    if (auto opened = open(); !opened) return std::unexpected(std::move(opened.error()));
    const int ours = file_->get();
    const ServerCopy server{size_, [ours](int local) { return hold_the_same(local, ours); }};
    auto placement = plan_placement(root_, name, server, rule);
    if (!placement) return std::unexpected(std::move(placement.error()));
    if (!placement->writes) return placement->outcome;  // the temporary file goes with this
    if (::close(file_->release()) != 0) return local_os_error(errno, "write");
    file_.reset();
    if (::renameat(root_->get(), temporary_.c_str(), placement->folder->get(), placement->leaf.c_str()) != 0)
        return local_os_error(errno, "rename");
    temporary_.clear();
    return placement->outcome;
}

ArrivingComparison::ArrivingComparison(const FileDescriptor* root, std::string_view name) noexcept
    : root_(root), name_(name) {}

void ArrivingComparison::open_local() {
    if (looked_) return;
    looked_ = true;
    // Whatever stands in the way is named by outcome(), which looks again.
    auto components = pull_path_components(name_);
    if (!components) return;
    auto folder = folder_for(root_, *components, PullRule{.dry_run = true});
    if (!folder || !*folder) return;
    const int fd = ::openat((*folder)->get(), components->back().c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) local_.emplace(fd);
}

std::expected<void, Error> ArrivingComparison::restart() {
    size_ = 0;
    same_ = true;
    if (local_ && ::lseek(local_->get(), 0, SEEK_SET) != 0) same_ = false;
    return {};
}

std::expected<void, Error> ArrivingComparison::write(std::span<const std::uint8_t> bytes) {
    open_local();
    size_ += bytes.size();
    if (!same_ || !local_) return {};
    std::array<std::uint8_t, 64 * 1024> buffer{};
    while (same_ && !bytes.empty()) {
        const std::span<std::uint8_t> piece = std::span(buffer).first(std::min(buffer.size(), bytes.size()));
        auto got = read_fully(local_->get(), piece);
        same_ = got && *got == piece.size() && std::equal(piece.begin(), piece.end(), bytes.begin());
        bytes = bytes.subspan(piece.size());
    }
    return {};
}

std::expected<PullOutcome, Error> ArrivingComparison::outcome(PullRule rule) {
    open_local();
    // The local copy is looked at again, as pull_file_into looks, with the
    // verdict of the bytes compared as they came.
    const bool same = same_ && local_.has_value();
    const ServerCopy server{size_, [same](int) -> std::expected<bool, Error> { return same; }};
    auto placement = plan_placement(root_, name_, server, PullRule{.force = rule.force, .dry_run = true});
    if (!placement) return std::unexpected(std::move(placement.error()));
    return placement->outcome;
}

std::expected<void, Error> write_pulled_file(const FileDescriptor& root, std::string_view name,
                                             std::span<const std::uint8_t> bytes) {
    auto placed = pull_file_into(&root, name, bytes, PullRule{.force = true});
    if (!placed) return std::unexpected(placed.error());
    return {};
}

}  // namespace pelter
