// The folder the deploy benchmarks send, made afresh in a work folder of
// their own: FILES files of BYTES bytes in folders of a hundred, as a skin's
// images and style sheets would be.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pelter::bench {

// A new, empty folder "NAME-XXXXXX" under PARENT, by default the system's
// temporary folder.
std::expected<std::filesystem::path, std::string> make_work_dir(
    std::string_view name, const std::filesystem::path& parent = std::filesystem::temp_directory_path());

void make_source(const std::filesystem::path& root, std::size_t files, std::size_t bytes);

}  // namespace pelter::bench
