// Reading one file found by the walk of a source folder.
#pragma once

#include "pelter/base64.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace pelter {

// The whole content of the regular file at `path`. The last component is not
// followed if it has become a link since the walk, and only a regular file is
// read. Errors: "read: " + the system's error text.
std::expected<Bytes, std::string> read_local_file(const std::filesystem::path& path);

}  // namespace pelter
