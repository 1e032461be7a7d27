// Loaded into the real pelter (LD_PRELOAD) to remove a folder at the moment
// the walk opens it, as another program could have just then: the folder
// named by PELTER_TEST_VANISHING_FOLDER (its full path) is removed, whole,
// the first time something opens it as a folder, by that path or relative to
// its parent, and the open then finds nothing there.
#include <atomic>
#include <cstdarg>
#include <string>
#include <dlfcn.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

std::atomic<bool> removed{false};

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// The full path that `path`, opened relative to `folder`, names.
std::string full_path(int folder, const char* path) {
    if (path[0] == '/' || folder == AT_FDCWD) return path;
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(folder);
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    if (length <= 0) return path;
    return std::string(target, static_cast<std::size_t>(length)) + "/" + path;
}

using OpenAt = int (*)(int, const char*, int, ...);

OpenAt next_openat() {
    static const auto next = reinterpret_cast<OpenAt>(::dlsym(RTLD_NEXT, "openat"));
    return next;
}

}  // namespace

extern "C" int openat(int folder, const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, unsigned));
        va_end(arguments);
    }
    const char* vanishing = ::getenv("PELTER_TEST_VANISHING_FOLDER");
    if ((flags & O_DIRECTORY) != 0 && vanishing != nullptr && full_path(folder, path) == vanishing &&
        !removed.exchange(true))
        ::nftw(vanishing, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return next_openat()(folder, path, flags, mode);
}
