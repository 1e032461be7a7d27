// "Save as...": a file's bytes written to a path the operator chose, whole or
// not at all: into a temporary file beside it first, then put in place.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace pelter {

enum class SaveRule {
    KeepExisting,     // a file already at the path is left alone: the save fails with Exists
    ReplaceExisting,  // the operator has said to replace it
};

struct SaveError {
    bool exists = false;  // the path is taken and the rule kept it
    std::string text;     // for the log
};

// Writes `bytes` to `path`. Under KeepExisting a file that appears at the
// path meanwhile is not replaced either: the temporary file is put in place
// only while the name is free (a rename that does not replace, or a hard
// link). A symbolic link at the path is never followed into a file
// elsewhere: the link itself is what gets replaced.
std::expected<void, SaveError> save_file(const std::string& path, std::span<const std::uint8_t> bytes, SaveRule rule);

}  // namespace pelter
