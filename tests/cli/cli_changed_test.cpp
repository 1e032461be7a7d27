// pelter deploy --changed and --dry-run against a development server: only
// what changed is sent, a file changed on the server is sent again, a deploy
// killed half-way is resumed with only what the server had not confirmed,
// and the plan names every file's kind while storing nothing. The record
// lives below XDG_STATE_HOME, readable by its owner only; a corrupt one
// counts as empty.
#include "support/file_tree.hpp"
#include "obfuscate.hpp"
#include "pelter_against.hpp"
#include "stored_words.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace pelter::test {
namespace {

// Counts occurrences that do not overlap: "aa" is found once in "aaa". `part` must not be empty,
// as the search would then never move on.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// The server logs each store with the size of its content.
std::size_t stores_in(const std::string& log) { return count_of(log, "base64-bytes="); }

std::size_t cache_clears_in(const std::string& log) {
    const std::string command = reveal(CMD_CLEAR_SKIN_CACHE);
    // Only the command's first word is looked for, with a blank on both sides, so its arguments do
    // not matter and a longer word that merely starts the same is not counted.
    return count_of(log, " command " + command.substr(0, command.find(' ')) + " ");
}

// A number in pelter's --json result: `"key":N`.
long json_number(const std::string& json, const std::string& key) {
    // The quotes and the colon belong to the search text, so "changed" does not match inside
    // "unchanged". An absent key gives -1, which no expected count equals, so the test fails with
    // its own message.
    const std::string start = "\"" + key + "\":";
    const std::size_t at = json.find(start);
    if (at == std::string::npos) return -1;
    return std::stol(json.substr(at + start.size()));
}

mode_t mode_of(const fs::path& path) {
    // Zeroed first, so a path that cannot be read gives mode 0 and fails the comparison; the mask
    // drops the file type bits and keeps the permissions.
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

std::size_t files_below(const fs::path& root) {
    // The iterator throws on a folder that does not exist, and the kill test starts polling before
    // the skin's folder need be there.
    if (!fs::exists(root)) return 0;
    std::size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) count += entry.is_regular_file() ? 1 : 0;
    return count;
}

// Gives each test a development server of its own and a temporary folder with the files to deploy
// (source) and pelter's records (state). Both are new for each test, so no record carries over
// from one test to the next, and the records of the user running the tests are not touched.
class PelterChanged : public ::testing::Test {
protected:
    void SetUp() override { start_server({}); }

    // Also called by a test that needs other server arguments, after it has reset server_. It
    // empties the temporary folder, so files must be written to source() after the call, not
    // before.
    void start_server(std::vector<std::string> extra_args) {
        DevServerOptions options;
        options.extra_args = std::move(extra_args);
        server_.emplace(DevServer::start(options));
        dir_ = fs::temp_directory_path() / ("pelter-changed-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(source());
    }
    void TearDown() override {
        server_.reset();
        fs::remove_all(dir_);
    }

    fs::path source() const { return dir_ / "source"; }
    fs::path state() const { return dir_ / "state"; }
    fs::path on_server(const std::string& skin, const std::string& name) const {
        return server_->data_dir() / "skins" / skin / name;
    }

    ProcessResult pelter(std::vector<std::string> args) {
        // Every run through here shares one state folder, which is how a later --changed finds the
        // record an earlier deploy left.
        return pelter_against(*server_, args, {{"XDG_STATE_HOME", state().string()}});
    }
    // Options go before the command: {"--changed"} becomes --json --changed deploy SKIN SOURCE.
    // Without options it is a full deploy, which the tests use to lay down the first record.
    ProcessResult deploy(const std::string& skin, std::vector<std::string> options = {}) {
        options.insert(options.begin(), "--json");
        options.insert(options.end(), {"deploy", skin, source().string()});
        return pelter(options);
    }

    // Optional so that a test can end the server and start another in its place.
    std::optional<DevServer> server_;
    fs::path dir_;
};

// Three deploys of the same folder: a full one, one after a single edit, and one with nothing to
// do. Both pelter's own counts and the server's log are checked, so a file reported as skipped but
// sent all the same would be noticed.
TEST_F(PelterChanged, AfterEditingOneFileOfFiveThousandOnlyThatOneIsUploaded) {
    Tree tree;
    // File i lies in folder i % 50, a hundred files in each; file 1007 is therefore in d7, the
    // path edited below.
    for (int i = 0; i < 5000; ++i)
        tree["d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".txt"] = "file " + std::to_string(i);
    write_tree(source(), tree);
    const ProcessResult full = deploy("many");
    ASSERT_EQ(full.status, 0) << full.err;
    EXPECT_EQ(json_number(full.out, "uploaded"), 5000);

    // The same size, other bytes: only the digest tells it apart.
    write_tree(source(), {{"d7/f1007.txt", "FILE 1007"}});
    // The log already holds the stores of the full deploy, so only the difference counts.
    const std::size_t stores_before = stores_in(server_->log_text());
    const ProcessResult changed = deploy("many", {"--changed"});
    ASSERT_EQ(changed.status, 0) << changed.err;
    EXPECT_EQ(json_number(changed.out, "uploaded"), 1) << changed.out;
    EXPECT_EQ(json_number(changed.out, "unchanged"), 4999) << changed.out;
    EXPECT_EQ(stores_in(server_->log_text()), stores_before + 1);
    EXPECT_EQ(read_file(on_server("many", "d7/f1007.txt")), "FILE 1007");
    EXPECT_EQ(cache_clears_in(server_->log_text()), 2u);  // cleared as after every deploy

    // Without --json this time, to check the text a user sees. The store count stays where the
    // second deploy left it, so this run has sent nothing.
    const ProcessResult again = pelter({"deploy", "--changed", "many", source().string()});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "success\n0 uploaded, 5000 unchanged skipped\n");
    EXPECT_EQ(stores_in(server_->log_text()), stores_before + 1);
}

// Pins down both sides of what --changed compares: the local content with the record, but on the
// server only the size.
TEST_F(PelterChanged, AFileChangedOnTheServerIsUploadedAgainUnlessItsSizeIsTheSame) {
    write_tree(source(), {{"a.css", "body{}"}, {"b.html", "<p>b</p>"}, {"c.js", "let c;"}});
    ASSERT_EQ(deploy("s").status, 0);
    // Behind pelter's back: one file of another size, one of the same size.
    std::ofstream(on_server("s", "b.html"), std::ios::binary | std::ios::trunc) << "<p>someone else</p>";
    // "let X;" has six bytes like "let c;", while the new b.html has 19 in place of 8; only b.html
    // can therefore be noticed.
    std::ofstream(on_server("s", "c.js"), std::ios::binary | std::ios::trunc) << "let X;";
    const ProcessResult changed = deploy("s", {"--changed"});
    ASSERT_EQ(changed.status, 0) << changed.err;
    EXPECT_EQ(json_number(changed.out, "uploaded"), 1) << changed.out;
    EXPECT_EQ(read_file(on_server("s", "b.html")), "<p>b</p>");
    // What --changed cannot see, as docs/cli.md says; a deploy without it sends everything.
    EXPECT_EQ(read_file(on_server("s", "c.js")), "let X;");
    // Sends all three files whatever the record says, which puts c.js right again.
    const ProcessResult full = deploy("s");
    EXPECT_EQ(json_number(full.out, "uploaded"), 3) << full.out;
    EXPECT_EQ(read_file(on_server("s", "c.js")), "let c;");
}

// A deploy killed with SIGKILL gets no chance to tidy up, so the resumed run can rely only on what
// was recorded while the files were going out.
TEST_F(PelterChanged, AfterKillNineOnlyWhatTheServerHadNotConfirmedIsUploaded) {
    // SetUp has already started a server without the fault; it has to go before one with slowed
    // replies takes its place. The slow replies leave time to kill the deploy in the middle.
    server_.reset();
    start_server({"--fault", "slow-replies:15"});
    constexpr std::size_t FILES = 300;
    Tree tree;
    // Names run from f1000 to f1299 and sizes from 100 to 399 bytes, so no two files are alike and
    // a mix-up would show in the final comparison of the trees.
    for (std::size_t i = 0; i < FILES; ++i) tree["f" + std::to_string(1000 + i) + ".txt"] = std::string(100 + i, 'k');
    write_tree(source(), tree);
    // Started directly, not through pelter(), because the test needs the process id while the
    // program still runs. The state folder is the same as in deploy(), or the resumed run would
    // find no record; the single store in flight is what the upper bound at the end rests on.
    TerminalProcess run = start_on_terminal(
        {"--server", server_->host(), "--port", std::to_string(server_->port()), "--user", server_->user(), "--quiet",
         "--in-flight", "1", "deploy", "killed", source().string()},
        {{"QVS_PASSWORD", server_->password()}, {"XDG_STATE_HOME", state().string()}});
    // Killed once a good part, but not all, is stored.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits until 75 of the 300 files are there; the time limit keeps a deploy that makes no
    // progress from hanging the test, and the check after the kill then fails.
    while (files_below(server_->data_dir() / "skins" / "killed") < FILES / 4 &&
           std::chrono::steady_clock::now() < limit) {
        // The text is one the deploy is not expected to print, so this serves as a short pause
        // between two looks at the folder.
        wait_for_output(run, "(nothing)", std::chrono::milliseconds(20));
    }
    ASSERT_EQ(::kill(run.pid, SIGKILL), 0);
    EXPECT_EQ(finish(run), 128 + SIGKILL);
    // Counted only after finish has seen the process end, so that it is no longer sending files
    // while they are counted.
    const std::size_t on_server_after_kill = files_below(server_->data_dir() / "skins" / "killed");
    ASSERT_GE(on_server_after_kill, FILES / 4);
    ASSERT_LT(on_server_after_kill, FILES) << "the deploy ended before it was killed; slow the server more";

    const ProcessResult resumed = deploy("killed", {"--changed"});
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    // With one store in flight, at most the one whose answer the kill cut off
    // is on the server yet not confirmed, and is sent again.
    const long uploaded = json_number(resumed.out, "uploaded");
    // With 80 files on the server after the kill, 220 must be sent, or 221 when the last one
    // stored had not been confirmed.
    EXPECT_GE(uploaded, static_cast<long>(FILES - on_server_after_kill)) << resumed.out;
    EXPECT_LE(uploaded, static_cast<long>(FILES - on_server_after_kill + 1)) << resumed.out;
    EXPECT_EQ(read_tree(server_->data_dir() / "skins" / "killed"), tree);
}

// Sets up one file for each kind the plan knows, then checks the plan as text and as JSON, and
// that neither run changed the server's files or the record.
TEST_F(PelterChanged, DryRunNamesEveryKindAndStoresNothing) {
    write_tree(source(), {{"same.css", "same"}, {"edited.html", "old"}, {"resized.js", "js"}});
    ASSERT_EQ(deploy("plan").status, 0);
    // Adds to the folder without clearing it: same.css and resized.js stay as they were deployed.
    // edited.html differs locally, while resized.js is about to differ on the server only.
    write_tree(source(), {{"edited.html", "new!"}, {"added.txt", "added"}, {".env", "SECRET=1"}, {".git/config", "x"}});
    std::ofstream(on_server("plan", "resized.js"), std::ios::binary | std::ios::trunc) << "longer js";
    std::ofstream(on_server("plan", "gone.txt"), std::ios::binary) << "only there";
    const fs::path record_folder = state() / "pelter";
    // Taken after the real deploy and before the dry runs, so that any difference later comes from
    // the dry runs.
    const Tree record_before = read_tree(record_folder);
    const std::string log_before = server_->log_text();

    const ProcessResult text = pelter({"deploy", "--changed", "--dry-run", "plan", source().string()});
    ASSERT_EQ(text.status, 0) << text.err;
    // Compared whole, so order and wording count too. An excluded folder is one entry, .git/, and
    // its files are not listed. The 3 to upload are one new and two changed; the 4 add same.css,
    // while excluded and server-only files are in neither number.
    EXPECT_EQ(text.out,
              "excluded\t.env\tleft out by the ignore rules\n"
              "excluded\t.git/\tleft out by the ignore rules\n"
              "new\tadded.txt\tnot on the server\n"
              "changed\tedited.html\tcontent differs from the last deploy\n"
              "server-only\tgone.txt\tnot in the folder; deploy --delete removes it\n"
              "changed\tresized.js\tchanged on the server\n"
              "unchanged\tsame.css\tas stored by the last deploy\n"
              "total: 1 new, 2 changed, 1 unchanged, 2 excluded, 1 server-only\n"
              "would upload 3 of 4 files (--changed: new and changed only)\n"
              "server-only files stay on the server (deploy --delete removes them)\n");
    // The short form -n, and without --changed: the kinds are the same as above, but the unchanged
    // same.css is marked for upload and the upload total is 4 instead of 3.
    const ProcessResult json = pelter({"--json", "deploy", "-n", "plan", source().string()});
    ASSERT_EQ(json.status, 0) << json.err;
    for (const std::string part :
         {"{\"name\":\"added.txt\",\"kind\":\"new\"", "{\"name\":\"edited.html\",\"kind\":\"changed\"",
          "{\"name\":\"gone.txt\",\"kind\":\"server-only\"", "{\"name\":\"resized.js\",\"kind\":\"changed\"",
          "{\"name\":\"same.css\",\"kind\":\"unchanged\",\"reason\":\"as stored by the last deploy\",\"size\":4,"
          "\"upload\":true}",
          "\"changed_only\":false",
          "\"totals\":{\"new\":1,\"changed\":2,\"unchanged\":1,\"excluded\":2,"
          "\"server-only\":1,\"upload\":4}"}) {
        EXPECT_NE(json.out.find(part), std::string::npos) << part << "\n" << json.out;
    }
    // Nothing stored, nothing cleared, no record written.
    const std::string log_after = server_->log_text();
    EXPECT_EQ(stores_in(log_after), stores_in(log_before));
    EXPECT_EQ(cache_clears_in(log_after), cache_clears_in(log_before));
    EXPECT_EQ(read_tree(record_folder), record_before);

    // A skin not there yet: every file is new, and the skin is not created.
    const ProcessResult fresh = pelter({"deploy", "--dry-run", "--changed", "fresh", source().string()});
    EXPECT_EQ(fresh.status, 0) << fresh.err;
    // The four are added.txt, edited.html, resized.js and same.css; the record of the skin "plan"
    // has no bearing on a skin of another name.
    EXPECT_NE(fresh.out.find("total: 4 new, 0 changed"), std::string::npos) << fresh.out;
    EXPECT_NE(fresh.out.find("skin fresh does not exist yet: the deploy would create it"), std::string::npos);
    EXPECT_FALSE(fs::exists(server_->data_dir() / "skins" / "fresh"));
}

// Follows the files a deploy leaves in the state folder: their number, names and modes first, then
// what happens when the record is spoiled.
TEST_F(PelterChanged, RecordIsBelowXdgStateHomeOwnerOnlyAndACorruptOneCountsAsEmpty) {
    write_tree(source(), {{"a.css", "a"}, {"b.css", "bb"}});
    ASSERT_EQ(deploy("rec").status, 0);
    const fs::path folder = state() / "pelter";
    std::vector<fs::path> records;
    std::vector<fs::path> locks;
    std::vector<fs::path> folders;  // the folder the skin was last deployed from
    for (const auto& entry : fs::directory_iterator(folder)) {
        // Whatever is neither a lock nor a folder file lands in `records`, so a file left behind
        // by mistake makes the count below 2 and fails the test.
        const fs::path extension = entry.path().extension();
        (extension == ".lock" ? locks : extension == ".folder" ? folders : records).push_back(entry.path());
    }
    ASSERT_EQ(records.size(), 1u);  // the journal is folded in and gone
    ASSERT_EQ(folders.size(), 1u);
    // The record, the folder file and the lock of one skin share a stem and differ in the
    // extension.
    EXPECT_EQ(folders[0].stem(), records[0].stem());
    EXPECT_EQ(mode_of(folders[0]), 0600u);
    EXPECT_EQ(records[0].extension(), ".record");
    EXPECT_EQ(mode_of(state()), 0700u);
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(records[0]), 0600u);
    // The lock file stays, owner-only too, and names no run once the deploy has ended.
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(locks[0].stem(), records[0].stem());
    EXPECT_EQ(mode_of(locks[0]), 0600u);
    EXPECT_EQ(fs::file_size(locks[0]), 0u);

    // The file is overwritten, not deleted, so this tests a record that cannot be understood, not
    // one that is missing.
    std::ofstream(records[0], std::ios::binary | std::ios::trunc) << "pelter deploy record 1\nkey garbage\n\x01";
    const ProcessResult corrupt = deploy("rec", {"--changed"});
    ASSERT_EQ(corrupt.status, 0) << corrupt.err;
    // Both files are still intact on the server, yet both are sent: without a readable record
    // nothing counts as unchanged. The deploy succeeds all the same and only warns.
    EXPECT_EQ(json_number(corrupt.out, "uploaded"), 2) << corrupt.out;
    EXPECT_NE(corrupt.err.find("warning: deploy record "), std::string::npos) << corrupt.err;
    EXPECT_NE(corrupt.err.find("treated as empty"), std::string::npos) << corrupt.err;
    // Written afresh by that deploy.
    const ProcessResult again = deploy("rec", {"--changed"});
    // No upload and no warning together show that the deploy before wrote a whole record, with
    // both files in it.
    EXPECT_EQ(json_number(again.out, "uploaded"), 0) << again.out;
    EXPECT_EQ(again.err.find("warning"), std::string::npos) << again.err;
}

// Needs no server, as the option is refused for a command other than deploy; hence a plain TEST
// without the fixture.
TEST(PelterChangedUsage, ChangedAndDryRunBelongToDeploy) {
    for (const std::string option : {"--changed", "--dry-run"}) {
        // A password is set so that the lack of one cannot be the error reported.
        const ProcessResult result = run_pelter({option, "skins"}, {{"QVS_PASSWORD", "secret"}});
        EXPECT_EQ(result.status, 64);
        EXPECT_TRUE(result.err.starts_with("error: " + option + " belongs to deploy")) << result.err;
    }
    const ProcessResult help = run_pelter({"deploy", "--help"});
    EXPECT_NE(help.out.find("--changed"), std::string::npos);
    EXPECT_NE(help.out.find("--dry-run"), std::string::npos);
}

}  // namespace
}  // namespace pelter::test
