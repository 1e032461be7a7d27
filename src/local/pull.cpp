#include "local/pull.hpp"

#include "pelter/error.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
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

std::expected<void, Error> replace_file(const FileDescriptor& folder, const std::string& name,
                                        std::span<const std::uint8_t> bytes) {
    struct stat info {};
    if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(info.st_mode)) return refused(fmt::format("'{}' is a symbolic link", name));
        if (S_ISDIR(info.st_mode)) return local_problem(fmt::format("'{}' is a folder", name));
    }
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temporary = temporary_name();
        fd = ::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return local_os_error(errno, "create");
    }
    if (fd < 0) return local_problem("no free temporary name", "create");
    FileDescriptor file(fd);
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

// Whether the open file's bytes are exactly `bytes`; it is read in pieces.
std::expected<bool, Error> holds_exactly(int fd, std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, 64 * 1024> buffer{};
    for (;;) {
        ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return local_os_error(errno, "read");
        }
        if (got == 0) return bytes.empty();
        const auto count = static_cast<std::size_t>(got);
        if (count > bytes.size() || !std::equal(buffer.begin(), buffer.begin() + got, bytes.begin())) return false;
        bytes = bytes.subspan(count);
    }
}

// The local file `name` below `folder` against the server's bytes. Anything
// there that is not a regular file counts as differing (it is the operator's
// too), except a link or a folder, which are refused as replace_file would.
std::expected<LocalCopy, Error> compare_local_copy(const FileDescriptor& folder, const std::string& name,
                                                   std::span<const std::uint8_t> bytes) {
    struct stat info {};
    if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return LocalCopy::Absent;
        return local_os_error(errno, "stat " + name);
    }
    if (S_ISLNK(info.st_mode)) return refused(fmt::format("'{}' is a symbolic link", name));
    if (S_ISDIR(info.st_mode)) return local_problem(fmt::format("'{}' is a folder", name));
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != bytes.size()) return LocalCopy::Differs;
    // Non-blocking: what was a regular file a moment ago may be a pipe now.
    int fd = ::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return local_os_error(errno, "open " + name);
    FileDescriptor file(fd);
    auto same = holds_exactly(file.get(), bytes);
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

std::expected<PullOutcome, Error> pull_file_into(const FileDescriptor* root, std::string_view name,
                                                 std::span<const std::uint8_t> bytes, PullRule rule) {
    auto components = pull_path_components(name);
    if (!components) return std::unexpected(components.error());
    std::optional<FileDescriptor> folder;
    for (std::size_t i = 0; root != nullptr && i + 1 < components->size(); ++i) {
        const FileDescriptor& parent = folder ? *folder : *root;
        if (rule.dry_run) {
            auto next = look_into_folder(parent, (*components)[i]);
            if (!next) return std::unexpected(next.error());
            if (!*next) return PullOutcome::Created;  // nothing of the path is there yet
            folder = std::move(**next);
        } else {
            auto next = enter_folder(parent, (*components)[i]);
            if (!next) return std::unexpected(next.error());
            folder = std::move(*next);
        }
    }
    if (root == nullptr) return PullOutcome::Created;
    const FileDescriptor& parent = folder ? *folder : *root;
    auto local = compare_local_copy(parent, components->back(), bytes);
    if (!local) return std::unexpected(local.error());
    const PullOutcome outcome = outcome_for(*local, rule);
    const bool writes = outcome == PullOutcome::Created || outcome == PullOutcome::Overwritten;
    if (!writes || rule.dry_run) return outcome;
    if (auto written = replace_file(parent, components->back(), bytes); !written)
        return std::unexpected(written.error());
    return outcome;
}

std::expected<void, Error> write_pulled_file(const FileDescriptor& root, std::string_view name,
                                             std::span<const std::uint8_t> bytes) {
    auto placed = pull_file_into(&root, name, bytes, PullRule{.force = true});
    if (!placed) return std::unexpected(placed.error());
    return {};
}

}  // namespace pelter
