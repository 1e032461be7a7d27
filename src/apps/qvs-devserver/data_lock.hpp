// One server per data folder: two servers on one folder would remove each
// other's temporary files (each takes the other's for a killed server's
// leftovers) and overwrite each other's settings. The lock is an flock on a
// file in the folder, which the system lets go of however the holder ends,
// so a killed server never leaves the folder locked; the file holds the
// holder's process id, for the message that names it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace pelter::devserver {

inline constexpr char DATA_LOCK_FILE[] = "qvs-devserver.lock";

// The lock, held for as long as its descriptor is open: for the life of the
// server, which never closes it.
struct DataFolderLock {
    int fd = -1;
};

// Creates the folder when missing and locks it; when another process holds
// it, the error names the folder and that process's id.
std::expected<DataFolderLock, std::string> lock_data_folder(const std::filesystem::path& folder);

}  // namespace pelter::devserver
