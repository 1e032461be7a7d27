// Entries put into the server's data folder by hand whose names are not
// UTF-8, or not the server's spelling of any name: skins, files, pull and
// deploy go on without them, and the server logs each one it left out.
#include "pelter_against.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace pelter::test {
namespace {

// Each test gets a fresh development server and a temporary folder holding a small source. The
// test deploys through pelter, adds entries straight to the server's data folder, runs the
// listing, pulling and deploying commands over them, and last looks for the skipped entries in the
// server's log.
class NamesOnDisk : public ::testing::Test {
protected:
    void SetUp() override {
        server_.emplace(DevServer::start());
        dir_ = fs::temp_directory_path() / ("pelter-names-on-disk-" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "source");
        // The unnamed stream closes at the end of this statement, so all nine bytes are written
        // before a deploy reads them.
        std::ofstream(dir_ / "source" / "index.html") << "<p>hi</p>";
    }
    void TearDown() override {
        server_.reset();
        fs::remove_all(dir_);
    }

    ProcessResult pelter(const std::vector<std::string>& args) { return pelter_against(*server_, args); }

    std::optional<DevServer> server_;
    fs::path dir_;
};

TEST_F(NamesOnDisk, EntriesThatAreNotNamesAreLeftOutAndLogged) {
    // This makes skins/blue; without that folder the streams below would fail to open unnoticed.
    ASSERT_EQ(pelter({"deploy", "blue", (dir_ / "source").string()}).status, 0);
    const fs::path skins = server_->data_dir() / "skins";
    const fs::path blue = skins / "blue";
    // Raw bytes that are not UTF-8, and %XX spellings that decode to such bytes.
    for (const char* skin : {"bad\xff", "%FF", "x%C3%28"}) fs::create_directories(skins / skin / "css");
    // %41.txt decodes to A.txt, which is valid UTF-8 but not how the server writes that name, so
    // its log line gives another reason than the first three.
    for (const char* file : {"bad\xfe.css", "%FF.css", "%C3%28.js", "%41.txt"}) std::ofstream(blue / file) << "x";
    fs::create_directories(blue / "sub\xff");
    std::ofstream(blue / "sub\xff" / "inner.css") << "x";

    const ProcessResult skins_run = pelter({"skins"});
    EXPECT_EQ(skins_run.status, 0) << skins_run.err;
    EXPECT_EQ(skins_run.out, "blue\n");
    const ProcessResult files = pelter({"files", "blue"});
    EXPECT_EQ(files.status, 0) << files.err;
    EXPECT_EQ(files.out, "index.html\t9\n");
    const ProcessResult pull = pelter({"pull", "blue", (dir_ / "pulled").string()});
    EXPECT_EQ(pull.status, 0) << pull.err;
    EXPECT_EQ(pull.out, "index.html\n");
    // blue exists by now and green does not, so both updating and creating a skin have to get past
    // the bad entries.
    for (const char* skin : {"blue", "green"}) {
        const ProcessResult deploy = pelter({"deploy", skin, (dir_ / "source").string()});
        EXPECT_EQ(deploy.status, 0) << deploy.err;
        EXPECT_EQ(deploy.out, "success\n");
    }

    // Raw bytes are logged as text: 0xff is looked for as the four characters \xff, while %FF
    // stays as it is on disk.
    const std::string log = server_->log_text();
    for (const char* line : {"skipping skin folder skins/bad\\xff: skin name is not UTF-8",
                             "skipping skin folder skins/%FF: skin name is not UTF-8",
                             "skipping skin folder skins/x%C3%28: skin name is not UTF-8",
                             "skipping file skins/blue/bad\\xfe.css: file name is not UTF-8",
                             "skipping file skins/blue/%FF.css: file name is not UTF-8",
                             "skipping file skins/blue/%C3%28.js: file name is not UTF-8",
                             "skipping file skins/blue/%41.txt: not spelt as the server stores it",
                             "skipping folder skins/blue/sub\\xff: file name is not UTF-8"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

}  // namespace
}  // namespace pelter::test
