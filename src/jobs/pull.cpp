/*
 * Writes files below an open folder, reaching each target through folder descriptors instead of
 * one long path. open_pull_dir gives the root that write_pulled_file needs; each call there splits
 * the name with pull_path_components, enters the folders one by one with enter_folder and hands
 * the last component to replace_file. The first error ends the call and is returned, while folders
 * already created stay.
 */
#include "pull.hpp"

#include "pelter/error.hpp"

#include <algorithm>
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

// Opens (creating when missing) one folder below `parent` without following a link.
std::expected<FileDescriptor, Error> enter_folder(const FileDescriptor& parent,
                                                        const std::string& name) {
    // Creating comes first and EEXIST is accepted, so a folder made by someone else in the
    // meantime does no harm; the open below decides whether what is there can be used.
    if (::mkdirat(parent.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
        return local_os_error(errno, "mkdir " + name);
    }
    int fd = ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return FileDescriptor(fd);
    // Saved because the fstatat below may overwrite errno. That call only finds a clearer message:
    // the open has already failed, whatever it reports.
    int error = errno;
    struct stat info {};
    if (::fstatat(parent.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(info.st_mode)) return refused(fmt::format("'{}' is a symbolic link", name));
        if (!S_ISDIR(info.st_mode)) return local_problem(fmt::format("'{}' is not a folder", name));
    }
    return local_os_error(error, "open " + name);
}

// A fresh name for the temporary file beside the target; the O_EXCL open
// makes a clash with anything already there harmless.
std::string temporary_name() {
    // The process id separates running processes and the atomic counter separates threads and
    // files within one.
    static std::atomic<unsigned> counter{0};
    return fmt::format(".pelter-{}-{}.part", ::getpid(), counter++);
}

// A write may take only part of the bytes: if 4 of 10 are taken, the loop goes on with the
// remaining 6. Empty input writes nothing and succeeds, which leaves an empty file.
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
    // The rename would replace a link rather than follow it, so a link is refused here explicitly.
    // A target that does not exist makes fstatat fail, and the write goes on.
    struct stat info {};
    if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(info.st_mode)) return refused(fmt::format("'{}' is a symbolic link", name));
        if (S_ISDIR(info.st_mode)) return local_problem(fmt::format("'{}' is a folder", name));
    }
    std::string temporary;
    int fd = -1;
    // Only a name already taken is tried again, with the next counter value; any other error ends
    // the attempts at once.
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temporary = temporary_name();
        fd = ::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0666);
        if (fd < 0 && errno != EEXIST) return local_os_error(errno, "create");
    }
    if (fd < 0) return local_problem("no free temporary name", "create");
    FileDescriptor file(fd);
    auto written = write_all(file.get(), bytes);
    // Closed by hand because close can report a late write error, which the destructor would drop.
    // release() gives up ownership first, so the descriptor is not closed twice. After a failed
    // write this is skipped and the destructor closes it.
    if (written && ::close(file.release()) != 0) {
        written = local_os_error(errno, "write");
    }
    // Both names are in the same folder, so the rename swaps the file in one step: a reader
    // opening the name finds the old content or the new, not a part.
    if (written && ::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) {
        written = local_os_error(errno, "rename");
    }
    // The result of the removal is ignored so that the first error is the one returned.
    if (!written) ::unlinkat(folder.get(), temporary.c_str(), 0);
    return written;
}

}  // namespace

// The descriptor held so far is closed before the new one is taken; without the self-check,
// assigning an object to itself would close its own descriptor.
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
    // `<=` lets a trailing slash be seen: for "a/" the second round starts at 2, the size, and
    // finds an empty component, which is refused. For "a/b" the start goes from 0 to 2 to 4 and
    // the loop ends.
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

std::expected<FileDescriptor, Error> open_pull_dir(const std::string& dir) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) return local_os_error(error.value(), "mkdir " + dir);
    // Without O_NOFOLLOW the folder itself may be a link; links are refused only below it.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return local_os_error(errno, "open " + dir);
    return FileDescriptor(fd);
}

std::expected<void, Error> write_pulled_file(const FileDescriptor& root, std::string_view name,
                                                   std::span<const std::uint8_t> bytes) {
    auto components = pull_path_components(name);
    if (!components) return std::unexpected(components.error());
    std::optional<FileDescriptor> folder;
    // For "a/b/c.txt" this enters "a", then "b", and leaves "c.txt" for replace_file; for "c.txt"
    // it does not run and the root is used.
    for (std::size_t i = 0; i + 1 < components->size(); ++i) {
        auto next = enter_folder(folder ? *folder : root, (*components)[i]);
        if (!next) return std::unexpected(next.error());
        // Moving the new folder in closes its parent, which is no longer needed once the child is
        // open.
        folder = std::move(*next);
    }
    return replace_file(folder ? *folder : root, components->back(), bytes);
}

}  // namespace pelter
