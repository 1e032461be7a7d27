// The tree as inotify shows it: saves in place and by rename, new folders
// (with files written before their watch could be added), removals, and
// links that are not followed.
#include "error_values.hpp"
#include "temp_dir.hpp"
#include "tree_watch.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include <chrono>
#include <filesystem>
#include <poll.h>
#include <set>
#include <string>

namespace pelter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the watch tells within a short while, as "name" or "name (gone)".
std::set<std::string> changes_of(TreeWatch& watch, std::chrono::milliseconds quiet = 100ms) {
    std::set<std::string> seen;
    for (;;) {
        pollfd fd{watch.fd(), POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(quiet.count())) <= 0) return seen;
        auto changes = watch.read_changes();
        EXPECT_TRUE(changes) << changes.error();
        if (!changes) return seen;
        for (const TreeChange& change : changes->changes)
            seen.insert(change.local.string() + (change.gone ? " (gone)" : ""));
    }
}

TEST(TreeWatch, SeesSavesInPlaceAndByRenameInEveryFolder) {
    test::TempDir dir;
    dir.write("index.html", "v1");
    dir.write("css/site.css", "a{}");
    auto watch = TreeWatch::open(dir.path());
    ASSERT_TRUE(watch) << watch.error();
    EXPECT_EQ(watch->folders(), 2u);

    dir.write("css/site.css", "b{}");
    dir.write(".index.html.tmp", "v2");
    fs::rename(dir.path() / ".index.html.tmp", dir.path() / "index.html");
    const auto seen = changes_of(*watch);
    EXPECT_TRUE(seen.contains("css/site.css"));
    EXPECT_TRUE(seen.contains("index.html"));
    EXPECT_TRUE(seen.contains(".index.html.tmp (gone)"));
}

TEST(TreeWatch, ANewFolderIsWatchedAndItsFilesAreSeen) {
    test::TempDir dir;
    auto watch = TreeWatch::open(dir.path());
    ASSERT_TRUE(watch) << watch.error();
    dir.write("img/icons/a.svg", "<svg/>");  // folders and file at once, before any watch on them
    auto seen = changes_of(*watch);
    EXPECT_TRUE(seen.contains("img")) << ::testing::PrintToString(seen);
    EXPECT_EQ(watch->folders(), 3u);

    // Later saves inside it come from its own watch.
    dir.write("img/icons/b.svg", "<svg/>");
    seen = changes_of(*watch);
    EXPECT_TRUE(seen.contains("img/icons/b.svg")) << ::testing::PrintToString(seen);
}

TEST(TreeWatch, RemovalsAreToldAndLinkedFoldersAreNotEntered) {
    test::TempDir dir;
    test::TempDir elsewhere;
    dir.write("old.css", "x");
    dir.write("gone/a.txt", "a");
    fs::create_directory_symlink(elsewhere.path(), dir.path() / "linked");
    auto watch = TreeWatch::open(dir.path());
    ASSERT_TRUE(watch) << watch.error();
    EXPECT_EQ(watch->folders(), 2u);  // the root and gone/, not the link

    fs::remove(dir.path() / "old.css");
    fs::remove_all(dir.path() / "gone");
    elsewhere.write("outside.txt", "not ours");
    const auto seen = changes_of(*watch);
    EXPECT_TRUE(seen.contains("old.css (gone)"));
    EXPECT_TRUE(seen.contains("gone (gone)"));
    EXPECT_FALSE(seen.contains("linked/outside.txt"));
    EXPECT_EQ(watch->folders(), 1u);
}

TEST(TreeWatch, AFolderThatIsNotThereCannotBeWatched) {
    test::TempDir dir;
    auto watch = TreeWatch::open(dir.path() / "missing");
    ASSERT_FALSE(watch);
    EXPECT_EQ(watch.error(), system_error(ErrorKind::LocalFile, ENOENT, "watch " + (dir.path() / "missing").string()));
}

}  // namespace
}  // namespace pelter
