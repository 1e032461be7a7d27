// usage: pelter_artefact_scan FILE...
// Fails if any FILE holds one of the plain protocol words.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Filled by main before the tests run; the scan test fails when it is empty, so a run without
// files cannot pass.
std::vector<std::string> scanned_files;

// A file that cannot be opened gives an empty string, not an error; the callers check for that
// through the size of what they got.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The texts of the words file: NAME, a blank, the text; '#' lines are comments.
std::vector<std::string> plain_words() {
    std::vector<std::string> words;
    std::istringstream lines(read_file(PELTER_PROTOCOL_WORDS_FILE));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        // Only the first blank separates, so "A one two" gives "one two". A line with no text
        // after its name is dropped, which the count in the scan test then shows.
        const auto blank = line.find(' ');
        if (blank != std::string::npos && blank + 1 < line.size()) words.push_back(line.substr(blank + 1));
    }
    return words;
}

// The words that occur in `bytes`.
std::vector<std::string> words_in(const std::string& bytes, const std::vector<std::string>& words) {
    std::vector<std::string> found;
    for (const auto& word : words) {
        // The search stops at the first hit, so a word is listed once however often it occurs.
        const std::boyer_moore_horspool_searcher searcher(word.begin(), word.end());
        if (std::search(bytes.begin(), bytes.end(), searcher) != bytes.end()) found.push_back(word);
    }
    return found;
}

TEST(Artefacts, HoldNoPlainProtocolWord) {
    const auto words = plain_words();
    // Has to change together with the words file. A words file that is missing or read wrongly
    // would otherwise leave nothing to look for, and the scan would pass.
    ASSERT_EQ(words.size(), 15u) << "words file: " << PELTER_PROTOCOL_WORDS_FILE;
    ASSERT_FALSE(scanned_files.empty());
    for (const auto& path : scanned_files) {
        ASSERT_TRUE(std::filesystem::is_regular_file(path)) << "not built: " << path;
        const std::string bytes = read_file(path);
        ASSERT_FALSE(bytes.empty()) << path;
        // ADD_FAILURE lets the loop go on, so one run reports every word found in every file.
        for (const auto& word : words_in(bytes, words)) ADD_FAILURE() << path << " holds «" << word << "»";
    }
}

// Shows that a clean result of the scan above means something: the same words and the same search
// do find a word set among bytes that are not text.
TEST(Artefacts, ScannerFindsAPlantedWord) {
    const auto words = plain_words();
    ASSERT_FALSE(words.empty());
    std::string directory = (std::filesystem::temp_directory_path() / "pelter-scan-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so `directory` must be a writable
    // string and is the real path only from here on.
    ASSERT_NE(mkdtemp(directory.data()), nullptr);
    const auto path = std::filesystem::path(directory) / "planted.bin";
    {
        // The inner block closes the stream, so that the bytes are on disk before the file is read
        // back.
        std::ofstream out(path, std::ios::binary);
        out << std::string(1000, '\x7f') << words.back() << std::string(10, '\0');
    }
    const auto found = words_in(read_file(path.string()), words);
    std::filesystem::remove_all(directory);
    // Exactly one word is expected, so the last word of the words file must not contain another of
    // its words.
    EXPECT_EQ(found, std::vector<std::string>{words.back()});
}

}  // namespace

int main(int argc, char** argv) {
    // Takes GoogleTest's own options out of argc and argv, so it must come before the rest is
    // taken as file names.
    testing::InitGoogleTest(&argc, argv);
    scanned_files.assign(argv + 1, argv + argc);
    return RUN_ALL_TESTS();
}
