/*
 * Writes the bytes to a temporary file in the destination's own folder, flushes it, and only then
 * gives it the final name. Sharing the folder matters because neither a rename nor a hard link
 * works across file systems. A failure after the temporary file was made removes it and returns
 * the system's error text.
 */
#include "apps/pelter-gui/state/save_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelter {
namespace {

std::unexpected<SaveError> failure(const std::string& what, const std::string& path, int error) {
    return std::unexpected(SaveError{error == EEXIST, what + " " + path + ": " + std::strerror(error)});
}

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // "a.css" gives ".", "/a.css" gives "/" and "/x/a.css" gives "/x".
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A file descriptor closed when it goes.
struct OpenFile {
    int fd = -1;
    explicit OpenFile(int opened) : fd(opened) {}
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() {
        if (fd >= 0) close(fd);
    }
};

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        // A signal that came before any byte was written is no failure. A write may also take only
        // part of the bytes, so the loop goes on with the rest.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

std::expected<void, SaveError> write_temporary(std::string& temporary, std::span<const std::uint8_t> bytes) {
    // mkostemp fills in the X's within the caller's string, which holds the real name from here
    // on.
    OpenFile file(mkostemp(temporary.data(), O_CLOEXEC));
    if (file.fd < 0) return failure("cannot create", temporary, errno);
    // mkostemp makes it 0600; a saved file gets the usual rights.
    const mode_t mask = umask(0);
    // The mask can only be read by setting it, so it is put back at once. A mask of 022 makes the
    // file 0644.
    umask(mask);
    if (fchmod(file.fd, 0666 & ~mask) != 0 || !write_all(file.fd, bytes) || fsync(file.fd) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        return failure("cannot write", temporary, error);
    }
    const int fd = file.fd;
    // Closed by hand because close can still report a write error; the destructor must then not
    // close the descriptor again.
    file.fd = -1;
    if (close(fd) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        return failure("cannot write", temporary, error);
    }
    return {};
}

// Puts the temporary file at `path` unless a file is there already; a file
// system without that kind of rename gets a hard link instead.
bool place_new(const std::string& temporary, const std::string& path) {
    if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return true;
    // Only EINVAL leads to the hard link. Other errors, such as EEXIST for a taken name, stay in
    // errno for the caller.
    if (errno != EINVAL) return false;
    // link does not replace a file either, so the rule holds on this way too.
    if (link(temporary.c_str(), path.c_str()) != 0) return false;
    unlink(temporary.c_str());
    return true;
}

}  // namespace

std::expected<void, SaveError> save_file(const std::string& path, std::span<const std::uint8_t> bytes, SaveRule rule) {
    if (path.empty() || path.back() == '/') return std::unexpected(SaveError{false, "not a file name: " + path});
    std::string temporary = folder_of(path) + "/.pelter-save-XXXXXX";
    if (auto written = write_temporary(temporary, bytes); !written) return written;
    const bool placed = rule == SaveRule::ReplaceExisting ? rename(temporary.c_str(), path.c_str()) == 0
                                                          : place_new(temporary, path);
    if (placed) return {};
    // Kept before unlink, which may change errno.
    const int error = errno;
    unlink(temporary.c_str());
    return failure("cannot save", path, error);
}

}  // namespace pelter
