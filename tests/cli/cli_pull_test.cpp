// pelter pull into a folder that already holds files: a local copy that
// differs from the server's is kept and listed (exit status 2) unless --force
// is given, an equal one is left alone, and --dry-run reads and compares but
// writes nothing, not even the folder.
#include "support/devserver.hpp"
#include "support/file_tree.hpp"
#include "pelter_against.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace pelter::test {
namespace {

// SetUp deploys this tree, so the expected texts below rest on it: three files, with index.html 13
// bytes long. Changing an entry means changing those counts, names and sizes too.
const Tree SKIN = {
    {"index.html", "<p>server</p>"},
    {"css/site.css", "body{color:red}"},
    {"img/logo.bin", binary_content()},
};

// A real pull prints this line on standard error and a dry run prints it on standard output as
// part of its plan, so both share one text.
const std::string KEPT_LINE = "kept: css/site.css (local copy differs; --force to overwrite)\n";

// Each test gets its own server with SKIN stored as 'skin', and its own folder dir_ with three
// parts: source (what was deployed), state (where pelter keeps its state) and copy (the pull
// target, absent until a test or a pull makes it).
class PelterPull : public ::testing::Test {
protected:
    void SetUp() override {
        server_.emplace(DevServer::start({}));
        // Process id and test name together keep test processes that run side by side out of each
        // other's folders.
        dir_ = fs::temp_directory_path() / ("pelter-pull-cli-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        write_tree(dir_ / "source", SKIN);
        // A failure here is fatal, so GoogleTest skips the test body instead of pulling a skin
        // that was not stored.
        const ProcessResult deployed = pelter({"deploy", "skin", (dir_ / "source").string()});
        ASSERT_EQ(deployed.status, 0) << deployed.err;
    }
    void TearDown() override {
        server_.reset();
        fs::remove_all(dir_);
    }

    ProcessResult pelter(std::vector<std::string> args) {
        // With the state under dir_, a run leaves the state folder of whoever runs the tests
        // alone, and TearDown removes it with the rest.
        return pelter_against(*server_, args, {{"XDG_STATE_HOME", (dir_ / "state").string()}});
    }
    ProcessResult pull(std::vector<std::string> options) {
        // Options go in front of the command, so pull({"--json"}) runs: --json pull skin, then the
        // target folder.
        options.insert(options.end(), {"pull", "skin", target().string()});
        return pelter(options);
    }
    fs::path target() const { return dir_ / "copy"; }

    // The folder as an operator left it: one file as the server has it, one
    // edited, one not pulled yet.
    void edit_copy() {
        // One file for each outcome of a pull: index.html is equal, css/site.css differs, and
        // img/logo.bin is left out so that it has to be written.
        write_tree(target(), {{"index.html", SKIN.at("index.html")}, {"css/site.css", "body{color:MINE}"}});
    }

    std::optional<DevServer> server_;
    fs::path dir_;
};

TEST_F(PelterPull, ALocalEditIsKeptListedAndEndsWithExitTwo) {
    edit_copy();
    // Both rounds work on the same folder. The first writes img/logo.bin and the second finds it
    // equal, yet the output is the same, because unchanged files are listed along with written
    // ones.
    for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"--quiet"}}) {
        const ProcessResult kept = pull(options);
        EXPECT_EQ(kept.status, 2) << kept.err;
        // Told even with --quiet: a pull that leaves an edit must never look complete.
        EXPECT_NE(kept.err.find(KEPT_LINE), std::string::npos) << kept.err;
        EXPECT_EQ(read_file(target() / "css/site.css"), "body{color:MINE}");
        EXPECT_EQ(read_file(target() / "img/logo.bin"), SKIN.at("img/logo.bin"));
        // The files now as the server has them; the kept one is not among them.
        EXPECT_EQ(kept.out, "img/logo.bin\nindex.html\n");
    }
    const ProcessResult text = pull({});
    // The kept file is not in the 2 of 2/3 but has a count of its own; it is no error, though the
    // exit status is still 2.
    EXPECT_NE(text.err.find("\nDone. 2/3 files downloaded ("), std::string::npos) << text.err;
    EXPECT_NE(text.err.find(" KiB), 0 errors, 1 kept\n"), std::string::npos) << text.err;

    const ProcessResult json = pull({"--json"});
    EXPECT_EQ(json.status, 2);
    EXPECT_NE(json.out.find(R"("status":"completed with 1 kept")"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find(R"("kept":["css/site.css"])"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find(R"({"name":"index.html","bytes":13,"action":"unchanged"})"), std::string::npos) << json.out;
}

TEST_F(PelterPull, ForceOverwritesTheEditAndSaysSo) {
    edit_copy();
    const ProcessResult forced = pull({"--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_NE(forced.err.find("\noverwritten: css/site.css\n"), std::string::npos) << forced.err;
    EXPECT_EQ(forced.err.find("kept:"), std::string::npos) << forced.err;
    EXPECT_EQ(forced.err.find("overwritten: index.html"), std::string::npos) << forced.err;  // it was equal
    EXPECT_EQ(read_tree(target()), SKIN);
}

TEST_F(PelterPull, AnEqualLocalFileIsLeftAsItWas) {
    edit_copy();
    const fs::path equal = target() / "index.html";
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(equal, old_time);
    // --force is the run that may write over files, so the equal one is tested under it; it also
    // lets the pull end with 0 despite the edited css/site.css.
    ASSERT_EQ(pull({"--force"}).status, 0);
    EXPECT_EQ(fs::last_write_time(equal), old_time);  // not written again
}

TEST_F(PelterPull, DryRunComparesEveryFileAndWritesNothing) {
    edit_copy();
    const Tree before = read_tree(target());
    struct Case {
        std::vector<std::string> options;
        int status;
        std::string out;
    };
    // The exit status is that of the real pull: 2 with a kept file, 0 once --force turns it into
    // an overwrite. Each of the three files falls under one count: 1 + 0 + 1 + 1 without --force,
    // 1 + 1 + 0 + 1 with it. Kept lines follow the others, so css/site.css comes last in the first
    // plan although its name sorts first.
    const std::vector<Case> cases{
        {{"--dry-run"},
         2,
         "write: img/logo.bin\n"
         "unchanged: index.html\n" +
             KEPT_LINE + "dry run: 1 to write, 0 to overwrite, 1 kept, 1 unchanged, 0 failed\n"},
        {{"--dry-run", "--force"},
         0,
         "overwrite: css/site.css\n"
         "write: img/logo.bin\n"
         "unchanged: index.html\n"
         "dry run: 1 to write, 1 to overwrite, 0 kept, 1 unchanged, 0 failed\n"},
    };
    for (const Case& c : cases) {
        const ProcessResult planned = pull(c.options);
        EXPECT_EQ(planned.status, c.status) << planned.err;
        EXPECT_EQ(planned.out, c.out) << c.options.size();
        EXPECT_EQ(read_tree(target()), before);
    }
    const ProcessResult json = pull({"--json", "--dry-run"});
    EXPECT_EQ(json.status, 2);
    EXPECT_NE(json.out.find(R"("dry_run":true,"status":"completed with 1 kept")"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find(R"("kept":["css/site.css"])"), std::string::npos) << json.out;
    EXPECT_EQ(read_tree(target()), before);

    // Into a folder not there yet: every file is new, and the folder is not made.
    fs::remove_all(target());
    const ProcessResult fresh = pull({"--dry-run"});
    EXPECT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(fresh.out,
              "write: css/site.css\nwrite: img/logo.bin\nwrite: index.html\n"
              "dry run: 3 to write, 0 to overwrite, 0 kept, 0 unchanged, 0 failed\n");
    EXPECT_FALSE(fs::exists(target()));
}

TEST(PelterPullUsage, ForceBelongsToPullAndDryRunToDeployAndPull) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {{"deploy", "--force", "s", "."}, "error: --force belongs to pull"},
             {{"verify", "--force", "s", "."}, "error: --force belongs to pull"},
             {{"verify", "--dry-run", "s", "."}, "error: --dry-run belongs to deploy and pull"},
             {{"pull", "--changed", "s", "."}, "error: --changed belongs to deploy"},
         }) {
        // No server is started: the command line is refused first, with exit status 64. The
        // password is given so that a missing one cannot be what stops the run.
        const ProcessResult result = run_pelter(c.args, {{"QVS_PASSWORD", "secret"}});
        EXPECT_EQ(result.status, 64) << c.args[1];
        EXPECT_TRUE(result.err.starts_with(c.error)) << result.err;
    }
    const ProcessResult help = run_pelter({"pull", "--help"});
    EXPECT_NE(help.out.find("--force"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("--dry-run"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace pelter::test
