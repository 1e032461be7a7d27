// The tree as inotify shows it: saves in place and by rename, new folders
// (with files written before their watch could be added), removals, and
// links that are not followed; folders whose watch the kernel refuses are
// counted, and the root's going is told.
#include "support/error_values.hpp"
#include "support/temp_dir.hpp"
#include "local/tree_watch.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <poll.h>
#include <set>
#include <string>
#include <sys/inotify.h>
#include <vector>

namespace pelter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the watch tells within a short while, as "name" or "name (gone)".
std::set<std::string> changes_of(TreeWatch& watch, std::chrono::milliseconds quiet = 100ms) {
    std::set<std::string> seen;
    for (;;) {
        pollfd fd{watch.fd(), POLLIN, 0};
        // The wait starts anew after each read, so collecting ends only once no event has come for
        // `quiet`; a failing poll ends it too.
        if (::poll(&fd, 1, static_cast<int>(quiet.count())) <= 0) return seen;
        auto changes = watch.read_changes();
        // EXPECT, since ASSERT cannot be used in a function that returns a value; the line after
        // it leaves with what was seen so far.
        EXPECT_TRUE(changes) << changes.error();
        if (!changes) return seen;
        // The set merges repeats and drops the order, so the tests can ask only whether a change
        // was told, not how often or when.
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
    // A save by rename shows as two changes: the temporary name goes and the final name changes.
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
    // The files must be looked for when the new folder is found: icons/ and a.svg can exist before
    // img has a watch, and then no event tells of them.
    auto seen = changes_of(*watch);
    EXPECT_TRUE(seen.contains("img")) << ::testing::PrintToString(seen);
    // The root, img and img/icons, though only the root was there when the watch was opened.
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
    // Written after the watch was opened, so a watch that had followed the link would report it
    // below.
    elsewhere.write("outside.txt", "not ours");
    const auto seen = changes_of(*watch);
    EXPECT_TRUE(seen.contains("old.css (gone)"));
    EXPECT_TRUE(seen.contains("gone (gone)"));
    EXPECT_FALSE(seen.contains("linked/outside.txt"));
    // Counted after changes_of has read the removal events; only the root is left of the two.
    EXPECT_EQ(watch->folders(), 1u);
}

TEST(TreeWatch, AFolderThatIsNotThereCannotBeWatched) {
    test::TempDir dir;
    auto watch = TreeWatch::open(dir.path() / "missing");
    ASSERT_FALSE(watch);
    // Compares the whole error, so kind, errno and the text with the path must all match.
    EXPECT_EQ(watch.error(), system_error(ErrorKind::LocalFile, ENOENT, "watch " + (dir.path() / "missing").string()));
}

// The kernel's limit of watches, lowered for one watch: past `most`
// folders held, a new one is refused with ENOSPC, as the kernel does.
AddWatch holding_at_most(std::size_t most) {
    // The set is behind a shared pointer so that copies of this callable count against the same
    // limit. Nothing is ever taken out of it, so `most` bounds the folders watched over the
    // callable's whole life, not those watched at one time.
    return [most, held = std::make_shared<std::set<int>>()](int fd, const fs::path& folder, std::uint32_t mask) {
        const int wd = add_inotify_watch(fd, folder, mask);
        // inotify gives the same descriptor when a folder is added again, so a repeat neither
        // counts twice nor is refused at the limit.
        if (wd < 0 || held->contains(wd)) return wd;
        // Whether the folder is new shows only from the descriptor, so the real watch is added
        // first and has to be taken back here; otherwise its events would still arrive for a
        // folder reported as refused.
        if (held->size() >= most) {
            ::inotify_rm_watch(fd, wd);
            return -ENOSPC;
        }
        held->insert(wd);
        return wd;
    };
}

// Refuses the folders named (by their last part) with the error given.
AddWatch refusing(std::map<std::string, int> refused) {
    // Only the last part of the path is compared, so "a" refuses vendor/a, and would refuse a
    // folder of that name at any depth. The map holds positive errno values, returned negated as
    // an AddWatch reports failure.
    return [refused = std::move(refused)](int fd, const fs::path& folder, std::uint32_t mask) {
        const auto found = refused.find(folder.filename().string());
        return found == refused.end() ? add_inotify_watch(fd, folder, mask) : -found->second;
    };
}

struct RefusalCase {
    const char* name;
    AddWatch add_watch;
    std::size_t watched;
    // Includes those over the limit: with private refused for permission and vendor, a and b for
    // the limit, this is 4 and over_limit is 3.
    std::uint64_t not_watched;
    std::uint64_t over_limit;
    // Only refusals for other reasons than the limit are named; those over the limit are just
    // counted.
    std::vector<std::string> refused;  // "folder: errno"
};

TEST(TreeWatch, FoldersWhoseWatchIsRefusedAreCountedAndNamed) {
    test::TempDir dir;
    for (const char* folder : {"css", "img/icons", "private/keys", "vendor/a", "vendor/b"}) dir.make_dir(folder);
    // The root, css, img, img/icons, private, private/keys, vendor, vendor/a, vendor/b.
    const RefusalCase cases[] = {
        {"all watched", add_inotify_watch, 9, 0, 0, {}},
        {"the limit reached after four", holding_at_most(4), 4, 5, 5, {}},
        {"no permission", refusing({{"private", EACCES}}), 8, 1, 0, {"private: 13"}},
        {"both",
         refusing({{"private", EACCES}, {"vendor", ENOSPC}, {"a", ENOSPC}, {"b", ENOSPC}}),
         5,
         4,
         3,
         {"private: 13"}},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto watch = TreeWatch::open(dir.path(), c.add_watch);
        ASSERT_TRUE(watch) << watch.error();
        // A refused folder does not hide the ones below it: with private refused, private/keys is
        // still watched, which makes 8 of 9.
        EXPECT_EQ(watch->folders(), c.watched);
        const UnwatchedFolders unwatched = watch->take_unwatched();
        EXPECT_EQ(unwatched.count, c.not_watched);
        EXPECT_EQ(unwatched.over_limit, c.over_limit);
        // The limit is filled in only when some folder was refused for it.
        EXPECT_EQ(unwatched.limit.has_value(), c.over_limit > 0);
        std::vector<std::string> refused;
        for (const UnwatchedFolder& folder : unwatched.refused)
            refused.push_back(folder.local.string() + ": " + std::to_string(folder.os_error));
        EXPECT_EQ(refused, c.refused);
        EXPECT_EQ(watch->take_unwatched().count, 0u);  // each is told once
    }
}

TEST(TreeWatch, AFolderMadeLaterPastTheLimitIsCountedAndItsParentStillSeen) {
    test::TempDir dir;
    dir.make_dir("css");
    // The root and css use up both watches, so any folder made later is refused.
    auto watch = TreeWatch::open(dir.path(), holding_at_most(2));
    ASSERT_TRUE(watch) << watch.error();
    EXPECT_EQ(watch->take_unwatched().count, 0u);

    dir.write("img/icons/a.svg", "<svg/>");
    const auto seen = changes_of(*watch);
    EXPECT_TRUE(seen.contains("img")) << ::testing::PrintToString(seen);
    const UnwatchedFolders unwatched = watch->take_unwatched();
    EXPECT_EQ(unwatched.count, 2u);  // img and img/icons
    EXPECT_EQ(unwatched.over_limit, 2u);
    EXPECT_EQ(watch->folders(), 2u);
}

// A refused folder below the root is only counted, but without a watch on the root there is
// nothing to go on with, so here open itself fails.
TEST(TreeWatch, ARootThatCannotBeWatchedForTheLimitSaysWhichLimitAndHowToRaiseIt) {
    test::TempDir dir;
    auto watch = TreeWatch::open(dir.path(), holding_at_most(0));
    ASSERT_FALSE(watch);
    const std::string text = error_text(watch.error());
    EXPECT_TRUE(text.starts_with("watch " + dir.path().string() +
                                 ": the limit of inotify watches "
                                 "(fs.inotify.max_user_watches"))
        << text;
    EXPECT_NE(text.find("sudo sysctl fs.inotify.max_user_watches="), std::string::npos) << text;
    EXPECT_NE(text.find("/etc/sysctl.d/"), std::string::npos) << text;
}

// The root removed, renamed, or a folder above it renamed: the path no
// longer leads to what is watched.
TEST(TreeWatch, TheRootGoingIsToldHoweverItGoes) {
    struct Case {
        const char* name;
        void (*make_it_go)(const fs::path& parent);
        bool told_by_its_watch;  // a folder above the root has no watch of ours
    };
    // Each function gets the folder above the root, so that one case can rename that folder and
    // leave the root's own place in it unchanged.
    const Case cases[] = {
        {"removed", [](const fs::path& parent) { fs::remove_all(parent / "root"); }, true},
        {"renamed", [](const fs::path& parent) { fs::rename(parent / "root", parent / "elsewhere"); }, true},
        {"its parent renamed", [](const fs::path& parent) { fs::rename(parent, parent.string() + "-moved"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path parent = dir.path() / "parent";
        fs::create_directories(parent / "root" / "css");
        auto watch = TreeWatch::open(parent / "root");
        ASSERT_TRUE(watch) << watch.error();
        EXPECT_TRUE(watch->root_in_place());
        c.make_it_go(parent);
        bool told = false;
        pollfd fd{watch->fd(), POLLIN, 0};
        // Reads until 100 ms pass without an event, because the news of the root may come in a
        // later read than other changes, such as the removal of css.
        while (::poll(&fd, 1, 100) > 0) {
            auto changes = watch->read_changes();
            ASSERT_TRUE(changes) << changes.error();
            told = told || changes->root_gone;
        }
        EXPECT_EQ(told, c.told_by_its_watch);
        // Must hold in all three cases. When the parent is renamed no event tells of it, so asking
        // root_in_place is the only way to notice.
        EXPECT_FALSE(watch->root_in_place());
        fs::remove_all(parent.string() + "-moved");
    }
}

TEST(TreeWatch, ARootRenamedAndBackAgainIsStillWatched) {
    test::TempDir dir;
    dir.make_dir("root");
    auto watch = TreeWatch::open(dir.path() / "root");
    ASSERT_TRUE(watch) << watch.error();
    fs::rename(dir.path() / "root", dir.path() / "aside");
    fs::rename(dir.path() / "aside", dir.path() / "root");
    // Both renames are done before this read, so it finds the root's going and its return together
    // and has to judge by where the path leads now, not by the first event.
    auto changes = watch->read_changes();
    ASSERT_TRUE(changes) << changes.error();
    EXPECT_FALSE(changes->root_gone);
    // An inotify watch belongs to the folder itself and not to its path, so the one set at the
    // start still reports after both renames.
    dir.write("root/index.html", "still seen");
    EXPECT_TRUE(changes_of(*watch).contains("index.html"));
}

}  // namespace
}  // namespace pelter
