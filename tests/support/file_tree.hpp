// Folders of files as the pelter tests write them for a deploy and read them
// back after a pull: relative names ("/" between components) and contents.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace pelter::test {

using Tree = std::map<std::string, std::string>;  // relative name -> content

// 3,000 bytes of every value, for a file that is not text.
inline std::string binary_content() {
    std::string bytes;
    for (int i = 0; i < 3000; ++i) bytes.push_back(static_cast<char>((i * 37) % 256));
    return bytes;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

inline Tree read_tree(const std::filesystem::path& root) {
    Tree tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file())
            tree[std::filesystem::relative(entry.path(), root).generic_string()] = read_file(entry.path());
    }
    return tree;
}

inline void write_tree(const std::filesystem::path& root, const Tree& tree) {
    for (const auto& [name, content] : tree) {
        std::filesystem::create_directories((root / name).parent_path());
        std::ofstream(root / name, std::ios::binary) << content;
    }
}

}  // namespace pelter::test
