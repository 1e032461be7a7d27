// pelter verify and deploy --verify against the real development server: the
// server's copy of a deployed skin is changed behind pelter's back in the
// server's data folder, and each change must be found, named and given the
// documented exit status.
#include "support/devserver.hpp"
#include "support/file_tree.hpp"
#include "pelter_against.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace pelter::test {
namespace {

// Other tests rely on these contents: index.html is 34 bytes and css/site.css is 25, and both
// numbers stand in expected output, as does the count of four files. Change a file here and those
// texts must follow.
const Tree SKIN = {
    {"index.html", "<html><body>Welcome</body></html>\n"},
    {"css/site.css", "body { color: #123456; }\n"},
    {"img/logo.bin", binary_content()},
    {"empty.txt", ""},
};

std::uint64_t total_bytes(const Tree& tree) {
    std::uint64_t sum = 0;
    for (const auto& [name, content] : tree) sum += content.size();
    return sum;
}

constexpr std::string_view ALL_MATCH = "4/4 files match, 0 differ, 0 missing, 0 server-only, 0 failed\n";

// Holds one development server and one local copy of the skin. A test calls start() first, since
// the other helpers use the server it creates, and usually deploy() next, so that there is
// something on the server to change.
class PelterVerify : public ::testing::Test {
protected:
    // Called by the tests and not from SetUp, because some need the server started with faults and
    // one needs a new server for each of its cases. Each fault becomes a pair of arguments,
    // "--fault" and its text.
    void start(std::vector<std::string> faults = {}) {
        DevServerOptions options;
        for (const std::string& fault : faults) options.extra_args.insert(options.extra_args.end(), {"--fault", fault});
        server_.emplace(DevServer::start(options));
        dir_ = fs::temp_directory_path() / ("pelter-verify-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same process id may have left, as extra files would
        // change the counts.
        fs::remove_all(dir_);
        source_ = dir_ / "skin";
        write_tree(source_, SKIN);
    }

    void TearDown() override {
        server_.reset();
        // The path is still empty if a test ended before start() had set it.
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    ProcessResult pelter(const std::vector<std::string>& args) { return pelter_against(*server_, args); }

    void deploy() {
        ProcessResult deployed = pelter({"deploy", "blue", source_.string()});
        // A failed ASSERT returns from this helper only; the test that called it goes on, with its
        // failure recorded.
        ASSERT_EQ(deployed.status, 0) << deployed.err;
    }

    // The server's own copy of a file of the skin.
    fs::path on_server(const std::string& name) const { return server_->data_dir() / "skins" / "blue" / name; }

    // The first log line of a command that connects: it names where.
    std::string connecting() const {
        return "Connecting to " + server_->host() + ":" + std::to_string(server_->port()) + "...\n";
    }

    std::optional<DevServer> server_;
    fs::path dir_, source_;
};

TEST_F(PelterVerify, AFreshDeployVerifiesWithAndWithoutStrict) {
    start();
    // What a deploy leaves home is not missing from the server.
    write_tree(source_,
               {{".env", "SECRET=1"}, {".git/HEAD", "ref"}, {".pelterignore", "notes.txt\n"}, {"notes.txt", "mine"}});
    deploy();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"verify", "blue", source_.string()},
          std::vector<std::string>{"verify", "--strict", "blue", source_.string()},
          std::vector<std::string>{"--in-flight", "1", "verify", "blue", source_.string()}}) {
        ProcessResult verified = pelter(args);
        EXPECT_EQ(verified.status, 0) << verified.err;
        EXPECT_EQ(verified.out, ALL_MATCH);
        EXPECT_NE(verified.err.find("\nComparing 4 files with 'blue'...\n"), std::string::npos) << verified.err;
    }
}

TEST_F(PelterVerify, ACheckThatCannotBeMadeFailsWithStatusOne) {
    start();
    ProcessResult no_skin = pelter({"verify", "nosuchskin", source_.string()});
    EXPECT_EQ(no_skin.status, 1);
    EXPECT_EQ(no_skin.out, "");
    // The log lines before the error show that this check got as far as listing the skin; the
    // error's own wording is left open.
    EXPECT_TRUE(no_skin.err.starts_with(connecting() + "Logged in\nListing files in 'nosuchskin'...\nerror: "))
        << no_skin.err;
    ProcessResult no_folder = pelter({"verify", "blue", (dir_ / "absent").string()});
    EXPECT_EQ(no_folder.status, 1);
    // No "Connecting to" line comes before the error, so the folder is checked before any
    // connection. That is also why 'blue' need not have been deployed.
    EXPECT_EQ(no_folder.err, "error: not a directory: " + (dir_ / "absent").string() + "\n");
}

struct Tampering {
    const char* what;
    std::function<void(const fs::path& server_skin, const fs::path& source)> change;
    std::string line;     // the problem's line on standard output
    std::string summary;  // the last line
    // 2 means that a difference was found. A file that is only on the server gives 0 here and 2
    // with --strict.
    int status;           // without --strict
    int strict_status;
};

void overwrite_byte(const fs::path& file, std::streamoff at, char byte) {
    // Opening for reading and writing keeps the content; for writing alone it would cut the file
    // to nothing and change its size too.
    std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    stream.seekp(at);
    stream.put(byte);
}

TEST_F(PelterVerify, FindsEachChangeBehindItsBack) {
    // In the first case the byte at 1234 must exist and differ from 0x7f, or nothing would change.
    // In the last, the escape character must come out as the visible \e, so that a file name
    // cannot steer the terminal, and the new file raises the total to five.
    const std::vector<Tampering> cases = {
        {"a changed byte, same size",
         [](const fs::path& server, const fs::path&) { overwrite_byte(server / "img/logo.bin", 1234, '\x7f'); },
         "DIFFER img/logo.bin: first difference at byte 1234\n",
         "3/4 files match, 1 differ, 0 missing, 0 server-only, 0 failed\n", 2, 2},
        {"a shortened file",
         [](const fs::path& server, const fs::path&) { fs::resize_file(server / "css/site.css", 4); },
         "DIFFER css/site.css: 4 bytes on the server, 25 in the folder\n",
         "3/4 files match, 1 differ, 0 missing, 0 server-only, 0 failed\n", 2, 2},
        {"a file deleted on the server",
         [](const fs::path& server, const fs::path&) { fs::remove(server / "index.html"); },
         "MISSING index.html: not on the server\n", "3/4 files match, 0 differ, 1 missing, 0 server-only, 0 failed\n",
         2, 2},
        {"a file added on the server",
         [](const fs::path& server, const fs::path&) {
             fs::create_directories(server / "old");
             std::ofstream(server / "old/page.html") << "left over";
         },
         "SERVER-ONLY old/page.html: not in the folder\n",
         "4/4 files match, 0 differ, 0 missing, 1 server-only, 0 failed\n", 0, 2},
        {"a new local file with a control character in its name",
         [](const fs::path&, const fs::path& source) { std::ofstream(source / "new\x1b[2J.html") << "x"; },
         "MISSING new\\e[2J.html: not on the server\n",
         "4/5 files match, 0 differ, 1 missing, 0 server-only, 0 failed\n", 2, 2},
    };
    for (const Tampering& c : cases) {
        SCOPED_TRACE(c.what);
        // A new server and folder for each case, so that each summary counts one change alone.
        start();
        deploy();
        c.change(on_server(""), source_);
        // Both runs look at the same changed skin, and their output must be equal: --strict alters
        // the status, not the report.
        for (bool strict : {false, true}) {
            std::vector<std::string> args = {"verify", "blue", source_.string()};
            // Goes in after the command word, giving verify --strict blue DIR.
            if (strict) args.insert(args.begin() + 1, "--strict");
            ProcessResult verified = pelter(args);
            EXPECT_EQ(verified.status, strict ? c.strict_status : c.status) << verified.err;
            EXPECT_EQ(verified.out, c.line + c.summary);
        }
        // The server goes before its case's folder is deleted, and the next start() builds both
        // again.
        server_.reset();
        fs::remove_all(dir_);
    }
}

TEST_F(PelterVerify, JsonGivesEveryProblemAsData) {
    start();
    deploy();
    overwrite_byte(on_server("index.html"), 0, 'X');
    fs::remove(on_server("empty.txt"));
    std::ofstream(on_server("stale.css")) << "old";
    ProcessResult verified = pelter({"--json", "verify", "blue", source_.string()});
    EXPECT_EQ(verified.status, 2) << verified.err;
    // Doubled braces are fmt's way to write one. Of the four files one differs and one is missing,
    // so two match; stale.css is listed but is not among the four.
    EXPECT_EQ(verified.out,
              fmt::format("{{\"skin\":\"blue\",\"dir\":\"{}\",\"passed\":false,\"strict\":false,\"files\":4,"
                          "\"matched\":2,\"differ\":[{{\"name\":\"index.html\",\"offset\":0,\"server_size\":34,"
                          "\"local_size\":34}}],\"missing\":[\"empty.txt\"],\"server_only\":[\"stale.css\"],"
                          "\"failed\":[]}}\n",
                          source_.string()));
}

// Replies taken out of order still belong to their own files: many files in
// flight, two of them changed, and exactly those two are named.
TEST_F(PelterVerify, ProblemsBelongToTheirFilesWhenRepliesComeOutOfOrder) {
    start({"reorder-replies"});
    Tree many;
    // Two digits keep the names in numeric order, so f17 is reported before f42.
    for (int i = 0; i < 60; ++i) many[fmt::format("f{:02}.css", i)] = fmt::format("file {:02} content\n", i);
    fs::remove_all(source_);
    write_tree(source_, many);
    deploy();
    // Offsets count from 0, so in "file 17 content" the 7 is byte 6, and the file becomes "file 19
    // content". In f42.css byte 5 is the 4, which gives "file 02 content".
    overwrite_byte(on_server("f17.css"), 6, '9');
    overwrite_byte(on_server("f42.css"), 5, '0');
    ProcessResult verified = pelter({"verify", "blue", source_.string()});
    EXPECT_EQ(verified.status, 2) << verified.err;
    EXPECT_EQ(verified.out,
              "DIFFER f17.css: first difference at byte 6\n"
              "DIFFER f42.css: first difference at byte 5\n"
              "58/60 files match, 2 differ, 0 missing, 0 server-only, 0 failed\n");
}

TEST_F(PelterVerify, DeployVerifyCountsAStoreTheServerKeptWrongAsAFailedFile) {
    start({"corrupt-store:img/logo.bin"});
    ProcessResult deployed = pelter({"--json", "deploy", "--verify", "blue", source_.string()});
    EXPECT_EQ(deployed.status, 2) << deployed.err;
    EXPECT_NE(deployed.err.find("\nReading back 4 uploaded files...\n"), std::string::npos) << deployed.err;
    EXPECT_NE(deployed.err.find("\nFAIL img/logo.bin: read back: first difference at byte 0\n"), std::string::npos)
        << deployed.err;
    EXPECT_NE(deployed.err.find("\nRead back 3/4 files as uploaded\n"), std::string::npos) << deployed.err;
    // The file that read back wrong moves from uploaded to errors, 3 and 1 of 4, yet "bytes" still
    // counts all four, as all were sent. The cache is cleared all the same.
    EXPECT_EQ(deployed.out,
              fmt::format("{{\"skin\":\"blue\",\"status\":\"completed with 1 errors\",\"uploaded\":3,\"total\":4,"
                          "\"bytes\":{},\"errors\":1,\"excluded\":{{\"files\":0,\"folders\":0}},\"cache_cleared\":true,"
                          "\"failed\":[{{\"name\":\"img/logo.bin\",\"error\":\"read "
                          "back: first difference at byte 0\"}}]}}\n",
                          total_bytes(SKIN)));
    // The fault kept the size: only the bytes tell.
    EXPECT_EQ(fs::file_size(on_server("img/logo.bin")), SKIN.at("img/logo.bin").size());
    EXPECT_NE(read_file(on_server("img/logo.bin")), SKIN.at("img/logo.bin"));

    // The file that did not read back is not taken as stored: --changed sends it again.
    ProcessResult again = pelter({"deploy", "--changed", "blue", source_.string()});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("1 uploaded, 3 unchanged skipped"), std::string::npos) << again.out;
}

TEST_F(PelterVerify, DeployVerifyOfAFaithfulServerSucceeds) {
    start();
    ProcessResult deployed = pelter({"deploy", "--verify", "blue", source_.string()});
    EXPECT_EQ(deployed.status, 0) << deployed.err;
    // The result of reading back goes to standard error; standard output is the bare word.
    EXPECT_EQ(deployed.out, "success\n");
    EXPECT_NE(deployed.err.find("\nRead back 4/4 files as uploaded\n"), std::string::npos) << deployed.err;
    EXPECT_EQ(deployed.err.find("FAIL"), std::string::npos) << deployed.err;
}

}  // namespace
}  // namespace pelter::test
