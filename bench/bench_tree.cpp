/*
 * Builds the benchmarks' input: a uniquely named work folder and numbered files whose bytes depend
 * only on index and length, so every run sends the same content.
 */
#include "bench_tree.hpp"

#include <fstream>

#include <stdlib.h>

namespace pelter::bench {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t FILES_PER_FOLDER = 100;

}  // namespace

std::expected<fs::path, std::string> make_work_dir(std::string_view name, const fs::path& parent) {
    std::string pattern = (parent / (std::string(name) + "-XXXXXX")).string();
    // mkdtemp fills in the X's inside pattern itself, so pattern then holds the real name.
    if (!::mkdtemp(pattern.data())) return std::unexpected("mkdtemp failed for " + pattern);
    return fs::path(pattern);
}

void make_source(const fs::path& root, std::size_t files, std::size_t bytes) {
    std::string content(bytes, '\0');
    for (std::size_t i = 0; i < files; ++i) {
        const fs::path folder = root / ("folder-" + std::to_string(i / FILES_PER_FOLDER));
        fs::create_directories(folder);
        // File 1 starts with 31 % 26 = 5, 'f', then 38 % 26 = 12, 'm'.
        for (std::size_t k = 0; k < bytes; ++k) content[k] = static_cast<char>('a' + (i * 31 + k * 7) % 26);
        std::ofstream(folder / ("file-" + std::to_string(i) + ".css"), std::ios::binary) << content;
    }
}

}  // namespace pelter::bench
