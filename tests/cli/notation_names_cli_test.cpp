// pelter with names that hold the characters of the result notation and of
// XML: deployed, listed, pulled, set as defaults, against the real
// development server; and a pull that cannot account for every listed file,
// against a scripted server, is never a success.
#include "support/file_tree.hpp"
#include "pelter_against.hpp"
#include "support/scripted_peer.hpp"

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

// Printable names, so that the plain listing shows them as they are.
const Tree NAMED = {
    {"js/app.QmFzZTY0==.js", "a"},      {"a}b.css", "bb"},      {"x</cliResult>y/z.css", "ccc"},
    {"quote\"d.css", "dddd"},           {"amp&lt;.css", "e"},   {"a&quot;b.css", "ff"},
    {"semi;colon=eq,comma.css", "ggg"}, {"(p){b}[k].css", "h"}, {"gr\xC3\xBC\xC3\x9F/\xE2\x82\xAC.css", "ii"},
    {"STFileSize=#99;.css", "jjj"},     {"zz-last.css", "k"},
};

// Each test gets a fresh development server that knows one extra domain, and a working folder of
// its own. Names go in through pelter's command line and are compared with what later pelter runs
// print or write to disk, so a name altered anywhere on the way there and back fails the
// comparison.
class NamesThroughPelter : public ::testing::Test {
protected:
    void SetUp() override {
        DevServerOptions options;
        // The set-default test gives this domain a skin of its own with --domain.
        options.domains = {"branch.example"};
        server_.emplace(DevServer::start(options));
        // The process id keeps parallel runs apart, and the test's name keeps the tests of one
        // process apart.
        dir_ = fs::temp_directory_path() / ("pelter-notation-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    ProcessResult pelter(const std::vector<std::string>& args) { return pelter_against(*server_, args); }

    std::optional<DevServer> server_;
    fs::path dir_;
};

TEST_F(NamesThroughPelter, EveryFileIsListedAndPulled) {
    const fs::path source = dir_ / "source";
    write_tree(source, NAMED);
    ProcessResult deploy = pelter({"deploy", "names", source.string()});
    ASSERT_EQ(deploy.status, 0) << deploy.err;

    ProcessResult files = pelter({"files", "names"});
    EXPECT_EQ(files.status, 0) << files.err;
    // The newline put before the output lets the first line match like the others, and makes a
    // name fill its line from the start: "\na}b.css\t2\n" is not found in a line that merely ends
    // with that name.
    for (const auto& [name, content] : NAMED)
        EXPECT_NE(("\n" + files.out).find("\n" + name + "\t" + std::to_string(content.size()) + "\n"),
                  std::string::npos)
            << name << " missing from:\n"
            << files.out;
    EXPECT_NE(files.err.find("\n" + std::to_string(NAMED.size()) + " files\n"), std::string::npos) << files.err;

    const fs::path copy = dir_ / "copy";
    ProcessResult pull = pelter({"pull", "names", copy.string()});
    EXPECT_EQ(pull.status, 0) << pull.err;
    // Comparing whole trees also catches a file too many, changed content, or a name that landed
    // in the wrong folder.
    EXPECT_EQ(read_tree(copy), NAMED);
    const std::string count = std::to_string(NAMED.size());
    EXPECT_NE(pull.err.find("Done. " + count + "/" + count + " files downloaded"), std::string::npos) << pull.err;
}

TEST_F(NamesThroughPelter, SkinsWithSpecialNamesDeployAgainAndShowAsDefaults) {
    const std::vector<std::string> skins = {"Blue, dark", "say \"hi\"", "dark;v2", "(paren)", "a&amp;b"};
    const fs::path source = dir_ / "source";
    write_tree(source, {{"index.html", "x"}});
    for (const std::string& skin : skins) {
        ASSERT_EQ(pelter({"deploy", skin, source.string()}).status, 0) << skin;
        // The second deploy finds the skin in the list and updates it.
        ProcessResult again = pelter({"deploy", skin, source.string()});
        EXPECT_EQ(again.status, 0) << skin << "\n" << again.err;
        EXPECT_NE(again.err.find("Updating skin '" + skin + "'...\n"), std::string::npos) << again.err;
    }
    ProcessResult listed = pelter({"skins"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    std::vector<std::string> lines;
    // Takes the text before each newline: "a\nb\n" gives "a" at 0 and "b" at 2, and the search
    // from 4 finds nothing and ends the loop. Text after the last newline would be dropped.
    for (std::size_t start = 0, end; (end = listed.out.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(listed.out.substr(start, end - start));
    std::vector<std::string> expected = skins;
    // Both sides are sorted so that the server's order does not matter. A skin listed twice still
    // fails, since the vectors keep duplicates.
    std::ranges::sort(lines);
    std::ranges::sort(expected);
    EXPECT_EQ(lines, expected);

    // The server's default is set first, so the output of the domain change below must show both
    // lines: setting a domain's skin leaves the server's default alone.
    ASSERT_EQ(pelter({"set-default", "say \"hi\""}).status, 0);
    ProcessResult domain = pelter({"set-default", "dark;v2", "--domain", "branch.example"});
    EXPECT_EQ(domain.status, 0) << domain.err;
    EXPECT_EQ(domain.out, "say \"hi\"\nbranch.example\tdark;v2\n");
    ProcessResult defaults = pelter({"defaults"});
    EXPECT_EQ(defaults.out, "say \"hi\"\nbranch.example\tdark;v2\n");
    EXPECT_NE(defaults.err.find("server=say \"hi\""), std::string::npos) << defaults.err;
}

// A server whose file list holds `listing`; every file reads as "a".
class ScriptedPull : public ::testing::Test {
protected:
    // The peer answers by request index: 0 and 1 get a bare response, 2 gets the listing, and each
    // later one gets YQ==, the Base64 form of "a". Ids count from 1, so the listing goes out under
    // id 3.
    ProcessResult pull_from(const std::string& listing) {
        ScriptedPeer peer([listing](std::size_t index, const std::string&) {
            const std::string id = std::to_string(index + 1);
            if (index < 2) return messages({response(id)});
            return messages({cli_result_message(id, index == 2 ? listing : "[YQ==]"), response(id)});
        });
        target_ = fs::temp_directory_path() / ("pelter-scripted-pull-" + std::to_string(::getpid()));
        // A test calls this several times with the same folder. An a.txt left by an earlier case
        // would hide that the present pull wrote nothing.
        fs::remove_all(target_);
        ProcessResult result = run_pelter({"--server", peer.host(), "--port", std::to_string(peer.port()), "--user",
                                           "u", "pull", "s", target_.string()},
                                          {{"QVS_PASSWORD", "p"}});
        // The pulled folder stays in place for the caller to read, until the next call or TearDown
        // removes it.
        return result;
    }
    void TearDown() override { fs::remove_all(target_); }
    fs::path target_;
};

TEST_F(ScriptedPull, EntriesThatNameNoFileMakeThePullFail) {
    // In turn: an entry with a bare number where a braced group belongs, a name that is only a
    // pair of escaped quotes, an entry with no equals sign, and a name given twice. The last has
    // two readable entries, hence its different message.
    const std::pair<std::string, std::string> cases[] = {
        {"{a.txt={STFileSize=#1;};b.txt=#1;}", "1 of 2 entries of the file list could not be read"},
        {"{a.txt={STFileSize=#1;};&quot;&quot;={STFileSize=#1;};}",
         "1 of 2 entries of the file list could not be read"},
        {"{a.txt={STFileSize=#1;};junk}", "1 of 2 entries of the file list could not be read"},
        {"{a.txt={STFileSize=#1;};a.txt={STFileSize=#1;};}", "listed more than once"},
    };
    for (const auto& [listing, error] : cases) {
        ProcessResult pull = pull_from(listing);
        // The pull fails as a whole, yet the readable entry is still fetched: a.txt must be on
        // disk beside the exit status 2.
        EXPECT_EQ(pull.status, 2) << listing << "\n" << pull.err;
        EXPECT_NE(pull.err.find(error), std::string::npos) << listing << "\n" << pull.err;
        EXPECT_EQ(read_tree(target_), (Tree{{"a.txt", "a"}})) << listing;
    }
    // The same listing without the bad entry is a success.
    EXPECT_EQ(pull_from("{a.txt={STFileSize=#1;};}").status, 0);
}

}  // namespace
}  // namespace pelter::test
