// The path safety of pull: names from the server never reach outside the
// target folder, lexically or through symbolic links inside it.
#include "local/pull.hpp"

#include "support/error_values.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include <sys/stat.h>
#include <string>

namespace fs = std::filesystem;

namespace pelter {
namespace {

// Each test works in a folder tree of its own, with target_ for the pull and outside_ beside it as
// the place no write may reach. SetUp creates only outside_; the tests put links and pipes into
// target_ straight after open_target, so they rely on open_pull_dir to create it.
class PullFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test runs at the same time apart, and the test name keeps the tests
        // of one process apart. The remove_all after it clears what an earlier run with the same
        // id may have left.
        root_ = fs::temp_directory_path() / ("pelter-pull-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        target_ = root_ / "target";
        outside_ = root_ / "outside";
        fs::create_directories(outside_);
    }
    // GoogleTest calls this after a failed ASSERT as well, so the tree goes away however the test
    // ended.
    void TearDown() override { fs::remove_all(root_); }

    FileDescriptor open_target() {
        auto dir = open_pull_dir(target_.string());
        EXPECT_TRUE(dir.has_value()) << dir.error();
        return std::move(*dir);
    }

    // A file that cannot be opened gives an empty string, the same as an empty file, so a test
    // that must tell the two apart has to check for existence too.
    static std::string read(const fs::path& path) {
        std::ifstream file(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

    // The span only borrows the text. The string literals passed here live for the whole program;
    // a temporary std::string would have to outlast the use of the span.
    static std::span<const std::uint8_t> bytes(std::string_view text) {
        return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
    }

    fs::path root_, target_, outside_;
};

TEST(PullNames, RefusesNamesThatLeaveTheFolder) {
    using namespace std::string_literals;
    // The s suffix keeps the full length of each literal. Without it "a\0b" would end at the NUL
    // and be tested as the ordinary name "a".
    for (std::string name : {""s, "/etc/passwd"s, "../x"s, "a/../../x"s, "a/.."s, ".."s, "."s, "./a"s, "a/./b"s,
                             "a//b"s, "a/"s, "/"s, "a\0b"s}) {
        auto components = pull_path_components(name);
        ASSERT_FALSE(components.has_value()) << "accepted: " << name;
        EXPECT_EQ(components.error().kind, ErrorKind::LocalFile);
        // The kind covers local file errors in general; the context ties the result to the name
        // being refused rather than to some other failure.
        EXPECT_EQ(components.error().context, "refused") << error_text(components.error());
    }
}

TEST(PullNames, SplitsOrdinaryNames) {
    EXPECT_EQ(pull_path_components("index.html"), (std::vector<std::string>{"index.html"}));
    EXPECT_EQ(pull_path_components("css/site.css"), (std::vector<std::string>{"css", "site.css"}));
    // Dots inside a component and a backslash are ordinary characters here.
    EXPECT_EQ(pull_path_components("..a/b..c/a\\b"), (std::vector<std::string>{"..a", "b..c", "a\\b"}));
}

TEST_F(PullFiles, CreatesSubFoldersAndReplacesFilesWithoutLeftovers) {
    FileDescriptor dir = open_target();
    // The second write to the same name meets folders a and a/b that already exist and a file to
    // replace, while the first had to create all three.
    ASSERT_TRUE(write_pulled_file(dir, "a/b/c.txt", bytes("first")));
    ASSERT_TRUE(write_pulled_file(dir, "a/b/c.txt", bytes("second")));
    ASSERT_TRUE(write_pulled_file(dir, "empty", bytes("")));
    EXPECT_EQ(read(target_ / "a/b/c.txt"), "second");
    EXPECT_TRUE(fs::is_regular_file(target_ / "empty"));
    EXPECT_EQ(fs::file_size(target_ / "empty"), 0u);
    // The walk counts folders as well as files, so a leftover under a name without ".pelter-"
    // still breaks the total.
    std::size_t entries = 0;
    for (const auto& entry : fs::recursive_directory_iterator(target_)) {
        EXPECT_EQ(entry.path().filename().string().find(".pelter-"), std::string::npos) << entry.path();
        ++entries;
    }
    EXPECT_EQ(entries, 4u);  // a, a/b, a/b/c.txt, empty
}

TEST_F(PullFiles, RefusesSymbolicLinksInsideTheFolder) {
    FileDescriptor dir = open_target();
    // The links can only be made once open_target has run. One stands in the middle of a path and
    // one at its end, as the two are separate steps of a write. The victim does not exist, so a
    // write that followed linked-file would create it and outside_ would no longer be empty.
    fs::create_directory_symlink(outside_, target_ / "linked-dir");
    fs::create_symlink(outside_ / "victim", target_ / "linked-file");
    for (std::string_view name : {"linked-dir/x", "linked-file"}) {
        auto written = write_pulled_file(dir, name, bytes("evil"));
        ASSERT_FALSE(written.has_value()) << name;
        EXPECT_EQ(written.error().context, "refused") << error_text(written.error());
    }
    EXPECT_TRUE(fs::is_empty(outside_));
    // A refusal must also leave the link itself in place, not swap it for a regular file.
    EXPECT_TRUE(fs::is_symlink(target_ / "linked-file"));
}

TEST_F(PullFiles, AcceptsATargetFolderThatIsItselfALink) {
    // The rule against links covers what lies inside the folder, not the path given for the folder
    // itself, so this write must arrive in outside_.
    fs::create_directory_symlink(outside_, root_ / "via-link");
    auto dir = open_pull_dir((root_ / "via-link").string());
    ASSERT_TRUE(dir.has_value()) << dir.error();
    ASSERT_TRUE(write_pulled_file(*dir, "x/y", bytes("ok")));
    EXPECT_EQ(read(outside_ / "x/y"), "ok");
}

TEST_F(PullFiles, AFileInTheWayOfAFolderIsAnErrorNotAReplacement) {
    FileDescriptor dir = open_target();
    // Both directions are tried: a file where the path needs a folder (a, then a/b), and a folder
    // where the path needs a file (d/e, then d).
    ASSERT_TRUE(write_pulled_file(dir, "a", bytes("file")));
    auto nested = write_pulled_file(dir, "a/b", bytes("x"));
    EXPECT_FALSE(nested.has_value());
    ASSERT_TRUE(write_pulled_file(dir, "d/e", bytes("x")));
    EXPECT_FALSE(write_pulled_file(dir, "d", bytes("x")).has_value());
    EXPECT_EQ(read(target_ / "a"), "file");
}

// Each kind of local copy against each rule: what pull_file_into says and
// what the file holds afterwards.
TEST_F(PullFiles, ADifferingLocalFileIsKeptUnlessForcedAndADryRunChangesNothing) {
    // Differs has the same length as the server's text, six bytes each, so comparing sizes alone
    // would wrongly call it Unchanged.
    enum class Local { Absent, Same, Differs, Longer, Empty };
    struct Case {
        Local local;
        PullRule rule;
        PullOutcome outcome;
        std::optional<std::string> after;  // absent: no file
    };
    // A dry run reports the outcome a real run would have: with dry_force a differing file gives
    // Overwritten, yet it still holds "SERVER" afterwards.
    const PullRule keep{}, force{.force = true}, dry{.dry_run = true}, dry_force{.force = true, .dry_run = true};
    const std::vector<Case> cases{
        {Local::Absent, keep, PullOutcome::Created, "server"},
        {Local::Absent, dry, PullOutcome::Created, std::nullopt},
        {Local::Same, keep, PullOutcome::Unchanged, "server"},
        {Local::Same, dry_force, PullOutcome::Unchanged, "server"},
        {Local::Differs, keep, PullOutcome::Kept, "SERVER"},
        {Local::Differs, force, PullOutcome::Overwritten, "server"},
        {Local::Differs, dry, PullOutcome::Kept, "SERVER"},
        {Local::Differs, dry_force, PullOutcome::Overwritten, "SERVER"},
        {Local::Longer, keep, PullOutcome::Kept, "server and more"},  // the server's bytes are only its start
        {Local::Empty, keep, PullOutcome::Kept, ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // The old folder has to go before open_target, otherwise the descriptor would refer to a
        // deleted folder and the files made below would lie in another one.
        fs::remove_all(target_);
        FileDescriptor dir = open_target();
        const fs::path file = target_ / "sub" / "f.txt";
        if (c.local != Local::Absent) {
            fs::create_directories(file.parent_path());
            const char* text = c.local == Local::Same      ? "server"
                               : c.local == Local::Differs ? "SERVER"
                               : c.local == Local::Longer  ? "server and more"
                                                           : "";
            std::ofstream(file, std::ios::binary) << text;
        }
        auto placed = pull_file_into(&dir, "sub/f.txt", bytes("server"), c.rule);
        ASSERT_TRUE(placed.has_value()) << i << ": " << placed.error();
        EXPECT_EQ(*placed, c.outcome) << i;
        // Existence is compared separately because read cannot tell a missing file from an empty
        // one.
        EXPECT_EQ(fs::exists(file), c.after.has_value()) << i;
        if (c.after) {
            EXPECT_EQ(read(file), *c.after) << i;
        }
        // Created from a dry run must not leave even the parent folder behind.
        if (c.rule.dry_run && c.local == Local::Absent) {
            EXPECT_FALSE(fs::exists(target_ / "sub")) << i;
        }
    }
}

// Neither a dry run nor the kept rule follows a link or reads a pipe.
TEST_F(PullFiles, TheComparisonRefusesLinksAndKeepsWhatIsNoRegularFile) {
    FileDescriptor dir = open_target();
    fs::create_symlink(outside_ / "victim", target_ / "linked");
    // Nothing ever writes to this pipe, so an ordinary blocking open for reading would hang the
    // test.
    ASSERT_EQ(::mkfifo((target_ / "pipe").c_str(), 0600), 0);
    // Both rules meet the same link and pipe, so the first pass must leave them as they were for
    // the second.
    for (const PullRule rule : {PullRule{}, PullRule{.dry_run = true}}) {
        auto linked = pull_file_into(&dir, "linked", bytes("x"), rule);
        ASSERT_FALSE(linked.has_value());
        EXPECT_EQ(linked.error().context, "refused") << error_text(linked.error());
        auto pipe = pull_file_into(&dir, "pipe", bytes("x"), rule);
        ASSERT_TRUE(pipe.has_value()) << pipe.error();
        EXPECT_EQ(*pipe, PullOutcome::Kept);
    }
    EXPECT_TRUE(fs::is_empty(outside_));
}

}  // namespace
}  // namespace pelter
