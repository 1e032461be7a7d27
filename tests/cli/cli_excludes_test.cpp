// What a deploy with pelter leaves home: the source folder's .pelterignore,
// --exclude and the built-in list, checked on the development server's disk.
#include "support/devserver.hpp"
#include "support/file_tree.hpp"
#include "pelter_against.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace pelter::test {
namespace {

// GoogleTest builds a new fixture for each test, so every test has a fresh server and a freshly
// written source folder.
class PelterExcludes : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at once apart. Tests within one process
        // reuse the same path, so TearDown has to clear it or files such as site/ would leak into
        // the next test.
        source_ = fs::temp_directory_path() / ("pelter-excludes-" + std::to_string(::getpid()));
        fs::create_directories(source_);
        // The last ignore rule brings js/app.js.map back after "*.map" has dropped it, which
        // leaves js/vendor.js.map as the one map file excluded. The order of these two rules
        // matters.
        write_tree(source_, {
                                {"index.html", "<html>"},
                                {"css/site.css", "body{}"},
                                {"css/.site.css.swp", "swap"},
                                {"index.html~", "backup"},
                                {".git/config", "[core]"},
                                {".git/HEAD", "ref: refs/heads/main"},
                                {".env", "SECRET=1"},
                                {".env.local", "SECRET=2"},
                                {"node_modules/lib/index.js", "lib"},
                                {"js/app.js", "app"},
                                {"js/app.js.map", "{}"},
                                {"js/vendor.js.map", "{}"},
                                {"drafts/new.html", "draft"},
                                {"design.psd", "layers"},
                                {".pelterignore",
                                 "# what the build leaves behind\n"
                                 "node_modules/\n"
                                 "*.map\n"
                                 "!js/app.js.map\n"},
                            });
    }
    void TearDown() override { fs::remove_all(source_); }

    // The files the server holds for `skin`, read from its data folder.
    Tree on_server(const std::string& skin) const { return read_tree(server_.data_dir() / "skins" / skin); }

    // The names the server lists for `skin` (its folder spells names that begin with "." otherwise).
    std::set<std::string> listed(const std::string& skin) const {
        const ProcessResult files = pelter_against(server_, {"files", skin});
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns a set.
        EXPECT_EQ(files.status, 0) << files.err;
        std::set<std::string> names;
        std::istringstream lines(files.out);
        // A line is the name, a tab, then further columns; the name ends at the first tab. A line
        // without a tab is taken whole, since substr accepts npos as a length.
        for (std::string line; std::getline(lines, line);) names.insert(line.substr(0, line.find('\t')));
        return names;
    }

    // Started by the member initializer, so the server is already running when SetUp writes the
    // source folder, and it lives on until after TearDown.
    DevServer server_ = DevServer::start();
    fs::path source_;
};

TEST_F(PelterExcludes, TheFileTheOptionsAndTheBuiltInListLeaveJunkHome) {
    // Gives --exclude once with a separate value and once with "=", so both spellings are covered.
    const ProcessResult deploy = pelter_against(
        server_, {"deploy", "blue", source_.string(), "--exclude", "drafts/", "--exclude=*.psd"});
    ASSERT_EQ(deploy.status, 0) << deploy.err;
    // Compares contents as well as names, and the whole tree, so one stray extra file fails the
    // test.
    EXPECT_EQ(
        on_server("blue"),
        (Tree{{"index.html", "<html>"}, {"css/site.css", "body{}"}, {"js/app.js", "app"}, {"js/app.js.map", "{}"}}));
    // The 7 files are css/.site.css.swp, index.html~, .env, .env.local, .pelterignore,
    // js/vendor.js.map and design.psd; the 3 folders are .git, node_modules and drafts. An
    // excluded folder counts once, whatever it holds: .git has two files here.
    EXPECT_NE(deploy.err.find("Excluded 7 files and 3 folders (.pelterignore, --exclude and the built-in list)\n"),
              std::string::npos)
        << deploy.err;
    // 17 bytes is the sum of the four contents: 6 for "<html>", 6 for "body{}", 3 for "app" and 2
    // for "{}".
    EXPECT_NE(deploy.err.find("Done. 4/4 files uploaded (17 B), 0 errors\n"), std::string::npos) << deploy.err;
}

TEST_F(PelterExcludes, WithoutTheBuiltInListOnlyTheFileAndTheOptionsApply) {
    const ProcessResult deploy = pelter_against(
        server_, {"--json", "deploy", "--no-default-excludes", "raw", source_.string(), "--exclude", "*.psd"});
    ASSERT_EQ(deploy.status, 0) << deploy.err;
    std::set<std::string> expected;
    // Starts from everything on disk, so a file added in SetUp is expected on the server unless it
    // is erased below. That includes .git, .env and .pelterignore itself, which only the built-in
    // list holds back.
    for (const auto& [name, content] : read_tree(source_)) expected.insert(name);
    // The node_modules entry is the sole file of an excluded folder, hence 2 files and 1 folder in
    // the counts below. The drafts folder goes up, as this run does not exclude it.
    for (const char* gone : {"node_modules/lib/index.js", "js/vendor.js.map", "design.psd"}) expected.erase(gone);
    EXPECT_EQ(listed("raw"), expected);
    EXPECT_NE(deploy.err.find("Excluded 2 files and 1 folder (.pelterignore and --exclude)\n"), std::string::npos)
        << deploy.err;
    // With --json the counts go to standard output as well, while the readable line stays on
    // standard error.
    EXPECT_NE(deploy.out.find(R"("excluded":{"files":2,"folders":1})"), std::string::npos) << deploy.out;
}

// What holds secrets, a worktree's ".git" file and the folder's targets file
// never go up, whatever folder they are in; names that only look alike do.
TEST_F(PelterExcludes, SecretsKeyFilesGitFilesAndTheTargetsFileStayHome) {
    // A subfolder without a .pelterignore of its own. The one in the parent folder plays no part,
    // as the summary naming just the built-in list confirms.
    const fs::path site = source_ / "site";
    write_tree(site, {
                         {"index.html", "<html>"},
                         {".git", "gitdir: /srv/repo/.git/worktrees/site\n"},
                         {"vendor/theme/.git", "gitdir: ../../.git/modules/theme\n"},
                         {"vendor/theme/theme.css", "t{}"},
                         {"admin/.htpasswd", "admin:$apr1$x"},
                         {".npmrc", "//registry/:_authToken=secret"},
                         {".ssh/config", "Host *"},
                         {"keys/id_rsa", "-----BEGIN"},
                         {"keys/id_rsa.pub", "ssh-rsa"},
                         {"keys/id_ed25519", "-----BEGIN"},
                         {"keys/id_ecdsa", "-----BEGIN"},
                         {"pelter.toml", "[targets.live]\n"},
                         {"docs/pelter.toml.html", "<p>"},
                         {"htpasswd.html", "<p>"},
                     });
    const ProcessResult deploy = pelter_against(server_, {"deploy", "keys", site.string()});
    ASSERT_EQ(deploy.status, 0) << deploy.err;
    // The last two are the lookalikes: they contain "pelter.toml" and "htpasswd" but are not those
    // files, so a rule matching on part of a name would fail here.
    EXPECT_EQ(on_server("keys"), (Tree{{"index.html", "<html>"},
                                       {"vendor/theme/theme.css", "t{}"},
                                       {"docs/pelter.toml.html", "<p>"},
                                       {"htpasswd.html", "<p>"}}));
    // Nine files: two named .git, .htpasswd, .npmrc, four under keys (the public id_rsa.pub
    // included) and pelter.toml. The one folder is .ssh, so its config is not counted separately.
    EXPECT_NE(deploy.err.find("Excluded 9 files and 1 folder (the built-in list)\n"), std::string::npos) << deploy.err;
}

}  // namespace
}  // namespace pelter::test
