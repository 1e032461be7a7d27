// Folders opened below a folder held open, so that the files made in them
// are named from there instead of by a walk of the whole path each time, and
// so that what was checked on the way cannot be swapped for something else
// before the file is made.
#pragma once

#include "pelter/file_descriptor.hpp"

#include <expected>
#include <string>

namespace pelter::devserver {

// Opens `path` (relative, "/" between its parts) below the folder `base` as
// a folder, refusing a symbolic link anywhere on the way and any way out of
// `base`: one call, however deep the path. Fails with the errno of the
// failure: ENOENT for a part that is missing, ENOTDIR for one that is not a
// folder, ELOOP for a symbolic link, ENOSYS where the kernel cannot resolve
// a path so.
std::expected<FileDescriptor, int> open_folder_beneath(int base, const std::string& path);

// Opens the file `path` below `base` for reading, with the same refusals.
// Non-blocking, so that something put there by hand that is no file (a
// FIFO) cannot hold the opener; reads of a regular file are not changed
// by it.
std::expected<FileDescriptor, int> open_file_beneath(int base, const std::string& path);

}  // namespace pelter::devserver
