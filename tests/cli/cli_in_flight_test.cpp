// pelter --in-flight: its reading, and deploys and pulls with several
// requests in flight against a development server that answers them out of
// order: every file reaches its own name, with the same lines and exit
// status as one request at a time.
#include "support/file_tree.hpp"
#include "pelter_against.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace pelter::test {
namespace {

// Tries the values on either side of the range (0 and 4097), a sign, an empty value, trailing and
// leading characters, and a number past 64 bits. Each must end with status 64 before the range
// message is compared, and args[1] labels the failing case.
TEST(PelterInFlight, CountsOutsideOneTo4096AreUsageErrors) {
    const std::vector<std::vector<std::string>> cases = {
        {"--in-flight", "0", "skins"},
        {"--in-flight", "4097", "skins"},
        {"--in-flight", "-1", "skins"},
        {"--in-flight=", "skins"},
        {"--in-flight", "8x", "skins"},
        {"--in-flight", " 8", "skins"},
        {"--in-flight", "99999999999999999999", "skins"},
    };
    for (const auto& args : cases) {
        const ProcessResult result = run_pelter(args, {{"QVS_PASSWORD", "secret"}});
        EXPECT_EQ(result.status, 64) << args[1];
        EXPECT_TRUE(result.err.starts_with("error: --in-flight needs a number from 1 to 4096")) << result.err;
    }
    // As the last argument the option has no value at all, which is a different message from the
    // empty value of "--in-flight=" above.
    const ProcessResult missing = run_pelter({"skins", "--in-flight"}, {{"QVS_PASSWORD", "secret"}});
    EXPECT_EQ(missing.status, 64);
    EXPECT_TRUE(missing.err.starts_with("error: --in-flight needs a value")) << missing.err;
    const ProcessResult help = run_pelter({"--help"});
    EXPECT_NE(help.out.find("--in-flight N"), std::string::npos) << help.out;
}

class PelterInFlightAgainstServer : public ::testing::Test {
protected:
    void SetUp() override {
        DevServerOptions options;
        // The refused file gives the reordered replies one failure among 29 successes, so an error
        // credited to the wrong file would show.
        options.extra_args = {"--fault", "reorder-replies", "--fault", "refuse-file:d/f07.txt"};
        server_.emplace(DevServer::start(options));
        dir_ = fs::temp_directory_path() / ("pelter-in-flight-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        for (int i = 1; i <= 30; ++i) {
            // Pads the number to two digits: 7 gives "107", and dropping the first character
            // leaves "d/f07.txt".
            const std::string name = "d/f" + std::to_string(100 + i).substr(1) + ".txt";
            // No two files are alike: for i = 7 it is 1071 times 'H' and then the name, 1080
            // bytes. Letters come round again after 26 files, but the length and the name at the
            // end still differ, so a swapped reply cannot go unseen.
            files_[name] = std::string(700 + i * 53, static_cast<char>('A' + i % 26)) + name;
            fs::create_directories((dir_ / "source" / name).parent_path());
            std::ofstream(dir_ / "source" / name, std::ios::binary) << files_[name];
        }
    }
    void TearDown() override {
        server_.reset();
        fs::remove_all(dir_);
    }

    ProcessResult pelter(const std::vector<std::string>& args) { return pelter_against(*server_, args); }

    std::optional<DevServer> server_;
    fs::path dir_;
    std::map<std::string, std::string> files_;
};

TEST_F(PelterInFlightAgainstServer, DeployAndPullMatchEveryReplyToItsFile) {
    // The run with one request at a time is the reference for the run with eight. Both end with 2,
    // because one file is refused and the rest go through.
    const ProcessResult one = pelter({"--in-flight", "1", "deploy", "one", (dir_ / "source").string()});
    const ProcessResult many = pelter({"--in-flight=8", "deploy", "many", (dir_ / "source").string()});
    EXPECT_EQ(one.status, 2) << one.err;
    EXPECT_EQ(many.status, 2) << many.err;
    EXPECT_NE(one.err.find("d/f07.txt: server error: file refused"), std::string::npos) << one.err;
    // The same lines but for the skin's name.
    std::string renamed = one.err;
    // Searches from the beginning after each replacement, and ends because "'many'" does not
    // contain "'one'". The 5 is the length of the name with its quotes.
    for (std::size_t at; (at = renamed.find("'one'")) != std::string::npos;) renamed.replace(at, 5, "'many'");
    // Compares the whole of standard error, so the order of the lines must match too, though the
    // replies came out of order.
    EXPECT_EQ(many.err, renamed);

    const ProcessResult pulled = pelter({"--in-flight", "5", "pull", "many", (dir_ / "pulled").string()});
    EXPECT_EQ(pulled.status, 0) << pulled.err;
    for (const auto& [name, content] : files_) {
        SCOPED_TRACE(name);
        // The server never stored this file, so the pull neither writes it nor counts it as an
        // error.
        if (name == "d/f07.txt") {
            EXPECT_FALSE(fs::exists(dir_ / "pulled" / name));
            continue;
        }
        // Compared inside EXPECT_TRUE so that a mismatch does not print both contents; the trace
        // above names the file.
        EXPECT_TRUE(read_file(dir_ / "pulled" / name) == content);
    }
}

}  // namespace
}  // namespace pelter::test
