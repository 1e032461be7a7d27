// Every pelter command against the real development server: results, log
// lines, exit statuses, and the password never showing anywhere.
#include "support/devserver.hpp"
#include "support/file_tree.hpp"
#include "pelter/units.hpp"
#include "run_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace pelter::test {
namespace {

// Each test gets a fresh server with two domains and a folder of its own. Runs are collected in
// runs_, and TearDown searches the output of each for the server's password, so a test that starts
// pelter without the helper below has to add its result to runs_ itself to be covered.
class PelterAgainstServer : public ::testing::Test {
protected:
    void SetUp() override {
        DevServerOptions options;
        options.password = "Pw-cli-9Zq!x";
        // The expected output of the default-skin test names these two domains in this order.
        options.domains = {"branch.example", "main.example"};
        server_.emplace(DevServer::start(options));
        dir_ = fs::temp_directory_path() / ("pelter-cli-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }

    void TearDown() override {
        // Whatever happened, the password was never printed.
        for (const ProcessResult& run : runs_) {
            // This has to come before server_.reset(), because the password is asked of the
            // running server object.
            EXPECT_EQ(run.out.find(server_->password()), std::string::npos) << run.out;
            EXPECT_EQ(run.err.find(server_->password()), std::string::npos) << run.err;
        }
        server_.reset();
        fs::remove_all(dir_);
    }

    std::vector<std::string> connection() const {
        return {"--server", server_->host(), "--port", std::to_string(server_->port()), "--user", server_->user()};
    }

    // Connection options go first, then the command. The server's password is filled in unless env
    // has an entry for it; an entry holding std::nullopt counts as one, which is how a test runs
    // pelter without a password in the environment.
    ProcessResult pelter(const std::vector<std::string>& args, Environment env = {}, const std::string& input = {}) {
        std::vector<std::string> full = connection();
        full.insert(full.end(), args.begin(), args.end());
        if (!env.contains("QVS_PASSWORD")) env["QVS_PASSWORD"] = server_->password();
        runs_.push_back(run_pelter(full, env, input));
        // The caller gets a copy, so an earlier result stays valid when a later run makes runs_
        // grow and move its elements.
        return runs_.back();
    }

    // The first log line of a command that connects: it names where.
    std::string connecting() const {
        // deploy, create, clear-cache and pull start with this line; the expected logs of skins,
        // files, cat, defaults and set-default start with their own first step instead.
        return "Connecting to " + server_->host() + ":" + std::to_string(server_->port()) + "...\n";
    }

    std::optional<DevServer> server_;
    fs::path dir_;
    std::vector<ProcessResult> runs_;
};

// The names and contents cover what a round trip could damage: binary data, an empty file, nested
// folders and a name with blanks. The expected listings are built by walking this tree, so pelter
// has to list files in the tree's order.
const Tree SAMPLE = {
    {"index.html", "<html>blue</html>\n"},      {"css/site.css", "body { color: blue; }\n"},
    {"img/logo.bin", binary_content()},         {"empty.txt", ""},
    {"deep/er/still/name with blank.txt", "x"},
};

// For SAMPLE this is 18 + 22 + 3000 + 0 + 1 = 3041 bytes; the tests pass it through size_text, so
// the expected summary is rounded and given its unit by the library's own function.
std::uint64_t total_bytes(const Tree& tree) {
    std::uint64_t sum = 0;
    for (const auto& [name, content] : tree) sum += content.size();
    return sum;
}

TEST_F(PelterAgainstServer, DeployBrowseAndPullRoundTrip) {
    fs::path source = dir_ / "source";
    write_tree(source, SAMPLE);

    ProcessResult deploy = pelter({"deploy", "blue", source.string()});
    EXPECT_EQ(deploy.status, 0) << deploy.err;
    EXPECT_EQ(deploy.out, "success\n");
    // The whole log is compared, which also fixes the order of the steps: the skins are listed
    // before the skin is created, and the cache is cleared before the summary.
    EXPECT_EQ(deploy.err, connecting() +
                              "Logged in\nListing skins...\nCreating skin 'blue'...\nClearing cache...\n"
                              "Done. 5/5 files uploaded (" +
                              size_text(total_bytes(SAMPLE)) + "), 0 errors\n");

    ProcessResult again = pelter({"deploy", "blue", source.string()});
    EXPECT_EQ(again.status, 0);
    // The skin exists by now, so the same command updates it instead of creating it.
    EXPECT_NE(again.err.find("Updating skin 'blue'...\n"), std::string::npos) << again.err;

    ProcessResult skins = pelter({"skins"});
    EXPECT_EQ(skins.status, 0);
    // The newline put in front lets the search match a whole line even when blue comes first, and
    // keeps a longer name that ends in blue from matching.
    EXPECT_NE(("\n" + skins.out).find("\nblue\n"), std::string::npos) << skins.out;
    EXPECT_TRUE(skins.err.starts_with("Listing skins...\n")) << skins.err;

    ProcessResult files = pelter({"files", "blue"});
    EXPECT_EQ(files.status, 0) << files.err;
    std::string expected_files;
    for (const auto& [name, content] : SAMPLE) expected_files += name + "\t" + std::to_string(content.size()) + "\n";
    EXPECT_EQ(files.out, expected_files);
    EXPECT_EQ(files.err, "Listing files in 'blue'...\n5 files\n");

    ProcessResult cat = pelter({"cat", "blue", "img/logo.bin"});
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_EQ(cat.out, SAMPLE.at("img/logo.bin"));
    EXPECT_EQ(cat.err, "Reading 'img/logo.bin'...\nRead 'img/logo.bin' (3000 bytes)\n");

    // Neither of the two folder levels exists yet; the pull has to make both.
    fs::path copy = dir_ / "pulled" / "here";
    ProcessResult pull = pelter({"pull", "blue", copy.string()});
    EXPECT_EQ(pull.status, 0) << pull.err;
    EXPECT_EQ(read_tree(copy), SAMPLE);
    std::string expected_names;
    for (const auto& [name, content] : SAMPLE) expected_names += name + "\n";
    EXPECT_EQ(pull.out, expected_names);
    EXPECT_NE(pull.err.find("Done. 5/5 files downloaded (" + size_text(total_bytes(SAMPLE)) + "), 0 errors\n"),
              std::string::npos)
        << pull.err;

    // A second pull keeps a local edit (see cli_pull_test.cpp) unless forced.
    std::ofstream(copy / "index.html") << "changed locally";
    EXPECT_EQ(pelter({"pull", "blue", copy.string()}).status, 2);
    EXPECT_EQ(read_file(copy / "index.html"), "changed locally");
    EXPECT_EQ(pelter({"pull", "--force", "blue", copy.string()}).status, 0);
    EXPECT_EQ(read_tree(copy), SAMPLE);
}

TEST_F(PelterAgainstServer, JsonResults) {
    fs::path source = dir_ / "source";
    write_tree(source, {{"a.txt", "abc"}, {"b/c.txt", ""}});
    ProcessResult deploy = pelter({"--json", "deploy", "blue", source.string()});
    EXPECT_EQ(deploy.status, 0);
    // The 3 bytes are "abc" plus an empty file, which still counts as uploaded: 2 of 2.
    EXPECT_EQ(deploy.out, R"({"skin":"blue","status":"success","uploaded":2,"total":2,"bytes":3,"errors":0,)"
                          R"("excluded":{"files":0,"folders":0},"cache_cleared":true,"failed":[]})"
                          "\n");
    // Here --json follows the command, while the deploy above has it in front; both places have to
    // work.
    EXPECT_EQ(pelter({"files", "blue", "--json"}).out,
              R"({"skin":"blue","files":[{"name":"a.txt","size":3},{"name":"b/c.txt","size":0}]})"
              "\n");
    EXPECT_EQ(pelter({"cat", "--json", "blue", "a.txt"}).out,
              R"({"skin":"blue","name":"a.txt","bytes":3,"base64":"YWJj"})"
              "\n");
    ProcessResult skins = pelter({"skins", "--json"});
    EXPECT_TRUE(skins.out.starts_with(R"({"skins":[)")) << skins.out;
    EXPECT_NE(skins.out.find(R"("blue")"), std::string::npos) << skins.out;
    // The folder's path is put into the expected JSON as it is, which holds as long as it has no
    // character that JSON escapes, such as a quote or a backslash. Both files are "created"
    // because the folder is new.
    EXPECT_EQ(pelter({"--json", "pull", "blue", (dir_ / "copy").string()}).out,
              R"({"skin":"blue","dir":")" + (dir_ / "copy").string() +
                  R"(","status":"success","total":2,"written":[{"name":"a.txt","bytes":3,"action":"created"},)"
                  R"({"name":"b/c.txt","bytes":0,"action":"created"}],"kept":[],"failed":[]})"
                  "\n");
}

TEST_F(PelterAgainstServer, CreateAndClearCache) {
    ProcessResult create = pelter({"create", "green"});
    EXPECT_EQ(create.status, 0) << create.err;
    EXPECT_EQ(create.out, "success\n");
    // create sends no files but ends with the same summary line as a deploy, hence 0/0 and 0 B.
    EXPECT_EQ(create.err,
              connecting() + "Logged in\nCreating skin 'green'...\nDone. 0/0 files uploaded (0 B), 0 errors\n");

    // The server refuses a name it has: a failure, with its text after "error: ".
    ProcessResult twice = pelter({"create", "green"});
    EXPECT_EQ(twice.status, 1);
    EXPECT_EQ(twice.out, "");
    EXPECT_TRUE(twice.err.starts_with(connecting() + "Logged in\nCreating skin 'green'...\nerror: ")) << twice.err;
    // Four newlines are the connecting, login, creating and error lines: the server's text takes
    // up one line, and no "Done." summary follows a failure.
    EXPECT_EQ(std::ranges::count(twice.err, '\n'), 4) << twice.err;

    ProcessResult clear = pelter({"clear-cache", "green"});
    EXPECT_EQ(clear.status, 0) << clear.err;
    EXPECT_EQ(clear.err, connecting() + "Logged in\nClearing cache...\nDone. 0/0 files uploaded (0 B), 0 errors\n");

    // --quiet empties the log on standard error, but the result on standard output stays.
    ProcessResult quiet = pelter({"clear-cache", "green", "--quiet"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out, "success\n");
}

TEST_F(PelterAgainstServer, DefaultsAndSetDefault) {
    ASSERT_EQ(pelter({"create", "blue"}).status, 0);
    ProcessResult defaults = pelter({"defaults"});
    EXPECT_EQ(defaults.status, 0) << defaults.err;
    // The first line is the server-wide default and the rest are the domains; (built-in) and
    // (inherit) stand for a default that is not set.
    EXPECT_EQ(defaults.out, "(built-in)\nbranch.example\t(inherit)\nmain.example\t(inherit)\n");
    EXPECT_EQ(defaults.err, "Loading default skins...\ndefault skins: server=(built-in), 0 domain override(s)\n");

    // The blanks around the name are dropped: both the log and the new default say plain blue.
    ProcessResult server_wide = pelter({"set-default", "  blue  "});
    EXPECT_EQ(server_wide.status, 0) << server_wide.err;
    EXPECT_EQ(server_wide.out, "blue\nbranch.example\t(inherit)\nmain.example\t(inherit)\n");
    EXPECT_TRUE(server_wide.err.starts_with("Setting server-wide default skin -> blue...\n")) << server_wide.err;

    // Builds on the server-wide default set above. One domain changes, so the override count goes
    // from 0 to 1 and main.example still inherits.
    ProcessResult domain = pelter({"set-default", "blue", "--domain", "branch.example"});
    EXPECT_EQ(domain.status, 0) << domain.err;
    EXPECT_EQ(domain.out, "blue\nbranch.example\tblue\nmain.example\t(inherit)\n");
    EXPECT_EQ(domain.err,
              "Setting 'branch.example' default skin -> blue...\n"
              "default skins: server=blue, 1 domain override(s)\n");

    // In JSON a domain without a default of its own is null, where the text output says (inherit).
    EXPECT_EQ(pelter({"defaults", "--json"}).out,
              R"({"server_default":"blue","skins":["blue"],"domains":[{"domain":"branch.example","skin":"blue"},)"
              R"({"domain":"main.example","skin":null}]})"
              "\n");
}

TEST_F(PelterAgainstServer, APartialDeployIsNeverSuccess) {
    // On the server "x" becomes a folder; a later file named "x" cannot be stored.
    fs::path first = dir_ / "first";
    write_tree(first, {{"x/y", "1"}});
    ASSERT_EQ(pelter({"deploy", "blue", first.string()}).status, 0);
    fs::path second = dir_ / "second";
    write_tree(second, {{"x", "2"}, {"ok.txt", "fine"}});

    ProcessResult partial = pelter({"deploy", "blue", second.string()});
    EXPECT_EQ(partial.status, 2) << partial.err;
    EXPECT_EQ(partial.out, "completed with 1 errors\n");
    EXPECT_NE(partial.err.find("\nFAIL x: "), std::string::npos) << partial.err;
    // The 4 bytes are the content of ok.txt, "fine"; the one byte of the refused x is not counted.
    EXPECT_NE(partial.err.find("\nDone. 1/2 files uploaded (4 B), 1 errors\n"), std::string::npos) << partial.err;

    // The folder x is still on the server, so a second deploy fails in the same way and sends
    // ok.txt again. The cache is cleared although a file failed.
    ProcessResult json = pelter({"--json", "deploy", "blue", second.string()});
    EXPECT_EQ(json.status, 2);
    // The comparison stops where the error text for x begins, so that the wording of that text is
    // not fixed here.
    EXPECT_TRUE(json.out.starts_with(
        R"({"skin":"blue","status":"completed with 1 errors","uploaded":1,"total":2,"bytes":4,"errors":1,)"
        R"("excluded":{"files":0,"folders":0},"cache_cleared":true,"failed":[{"name":"x","error":")"))
        << json.out;
}

TEST_F(PelterAgainstServer, APullThatMustRefuseAFileIsNeverSuccess) {
    fs::path source = dir_ / "source";
    write_tree(source, {{"index.html", "new"}, {"css/site.css", "body {}"}});
    ASSERT_EQ(pelter({"deploy", "blue", source.string()}).status, 0);
    // A link already in the target folder is not followed, and not replaced.
    fs::path target = dir_ / "target";
    fs::path victim = dir_ / "victim";
    std::ofstream(victim) << "keep me";
    fs::create_directories(target);
    // The link has the name of a file in the skin and points outside the target folder. Writing
    // through it would change victim, which is why victim's content is checked at the end.
    fs::create_symlink(victim, target / "index.html");

    ProcessResult pull = pelter({"pull", "blue", target.string()});
    EXPECT_EQ(pull.status, 2) << pull.err;
    EXPECT_EQ(pull.out, "css/site.css\n");
    EXPECT_NE(pull.err.find("\nFAIL index.html: refused: 'index.html' is a symbolic link\n"), std::string::npos)
        << pull.err;
    // One refused file does not stop the pull: css/site.css, the 7 bytes of "body {}", is still
    // written.
    EXPECT_NE(pull.err.find("\nDone. 1/2 files downloaded (7 B), 1 errors\n"), std::string::npos) << pull.err;
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_EQ(read_file(target / "css/site.css"), "body {}");
}

TEST_F(PelterAgainstServer, FailuresExitWith1AndShowTheLibrarysText) {
    ProcessResult wrong = pelter({"skins"}, {{"QVS_PASSWORD", "not-the-password"}});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.out, "");
    EXPECT_TRUE(wrong.err.starts_with("Listing skins...\nerror: ")) << wrong.err;
    // TearDown looks for the server's real password only, so the wrong one needs a check of its
    // own.
    EXPECT_EQ(wrong.err.find("not-the-password"), std::string::npos) << wrong.err;

    ProcessResult missing = pelter({"cat", "nosuchskin", "index.html"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_TRUE(missing.err.starts_with("Reading 'index.html'...\nerror: ")) << missing.err;

    ProcessResult pull = pelter({"pull", "nosuchskin", (dir_ / "copy").string()});
    EXPECT_EQ(pull.status, 1);
    // The login succeeds and the listing fails, so the pull ends with 1, not with the 2 of a pull
    // that got some of its files.
    EXPECT_TRUE(pull.err.starts_with(connecting() + "Logged in\nListing files in 'nosuchskin'...\nerror: "))
        << pull.err;
}

TEST_F(PelterAgainstServer, PasswordFromAFileOrStandardInput) {
    fs::path file = dir_ / "password";
    // The newline at the end must not become part of the password, or the login would be refused.
    std::ofstream(file) << server_->password() << "\n";
    // The environment holds a wrong password, so success shows that the file wins over it.
    ProcessResult from_file = pelter({"--password-file", file.string(), "skins"}, {{"QVS_PASSWORD", "wrong"}});
    EXPECT_EQ(from_file.status, 0) << from_file.err;

    // A file name of - means standard input. The std::nullopt entry keeps the helper from
    // supplying the password through the environment, so the input is what logs in.
    ProcessResult from_stdin = pelter({"--password-file", "-", "skins"}, {{"QVS_PASSWORD", std::nullopt}},
                                      server_->password() + "\n");
    EXPECT_EQ(from_stdin.status, 0) << from_stdin.err;
}

TEST_F(PelterAgainstServer, UserFromTheEnvironmentWhenNotGiven) {
    // Built by hand because connection() would add --user.
    std::vector<std::string> args = {"--server", server_->host(), "--port", std::to_string(server_->port()), "skins"};
    runs_.push_back(run_pelter(args, {{"QVS_USER", server_->user()}, {"QVS_PASSWORD", server_->password()}}));
    EXPECT_EQ(runs_.back().status, 0) << runs_.back().err;
    // Without either, the built-in postmaster account is tried and refused.
    runs_.push_back(run_pelter(args, {{"QVS_PASSWORD", server_->password()}}));
    EXPECT_EQ(runs_.back().status, 1);
}

}  // namespace
}  // namespace pelter::test
