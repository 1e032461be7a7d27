// A folder held open by its descriptor, so that the files made in it are
// named from there instead of by a walk of the whole path each time, and so
// that what a walk checked cannot be swapped for something else before the
// file is made.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace pelter::devserver {

class HeldFolder {  // move-only
public:
    HeldFolder() = default;
    explicit HeldFolder(int fd) noexcept : fd_(fd) {}
    HeldFolder(HeldFolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    HeldFolder& operator=(HeldFolder&& other) noexcept;
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
    ~HeldFolder();

    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Opens `path` (relative, "/" between its parts) below the folder `base` as
// a folder, refusing a symbolic link anywhere on the way and any way out of
// `base`: one call, however deep the path. Fails with the errno of the
// failure: ENOENT for a part that is missing, ENOTDIR for one that is not a
// folder, ELOOP for a symbolic link, ENOSYS where the kernel cannot resolve
// a path so.
std::expected<HeldFolder, int> open_folder_beneath(int base, const std::string& path);

}  // namespace pelter::devserver
