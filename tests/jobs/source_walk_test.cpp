// The walk of a source folder and the reading of the files it finds.
#include "jobs.hpp"
#include "local_file.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

namespace pelter {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

Lines sorted_names(const std::vector<UploadItem>& items) {
    Lines names;
    for (const UploadItem& item : items) names.push_back(item.name);
    std::sort(names.begin(), names.end());
    return names;
}

TEST(SourceWalk, RelativeNamesWhateverTheRootSpelling) {
    const test::TempDir dir;
    dir.write("site/index.html", "i");
    dir.write("site/css/deep/er/site.css", "c");
    dir.make_dir("site/empty");
    const Lines expected = {"css/deep/er/site.css", "index.html"};
    for (const std::string root : {"site", "site/", "site/.", "./site//"}) {
        SCOPED_TRACE(root);
        const auto items = walk_source_dir((dir.path() / root).string());
        ASSERT_TRUE(items) << items.error();
        EXPECT_EQ(sorted_names(*items), expected);
        for (const UploadItem& item : *items) {
            EXPECT_TRUE(fs::is_regular_file(item.path)) << item.path;
        }
    }
}

TEST(SourceWalk, DirectoriesComeBeforeTheirContents) {
    const test::TempDir dir;
    dir.write("a/b/c/d.txt", "d");
    dir.write("a/b/e.txt", "e");
    const auto items = walk_source_dir(dir.path().string());
    ASSERT_TRUE(items);
    EXPECT_EQ(sorted_names(*items), (Lines{"a/b/c/d.txt", "a/b/e.txt"}));
}

TEST(SourceWalk, NamesThatAreNotUtf8GetReplacementCharacters) {
    const test::TempDir dir;
    dir.write("caf\xe9.txt", "x");  // Latin-1 spelling on disk
    dir.write("sub\\x\\y.txt", "y");
    const auto items = walk_source_dir(dir.path().string());
    ASSERT_TRUE(items);
    EXPECT_EQ(sorted_names(*items), (Lines{"caf\xEF\xBF\xBD.txt", "sub/x/y.txt"}));
}

TEST(SourceWalk, LinksInsideTheTreeAreSkipped) {
    const test::TempDir dir;
    dir.write("sub/inner.txt", "i");
    fs::create_directory_symlink(dir.path() / "sub", dir.path() / "sub-again");
    fs::create_symlink(dir.path() / "sub/inner.txt", dir.path() / "inner-link.txt");
    const auto items = walk_source_dir(dir.path().string());
    ASSERT_TRUE(items);
    EXPECT_EQ(sorted_names(*items), Lines{"sub/inner.txt"});
}

TEST(SourceWalk, AMissingRootIsAWalkError) {
    const test::TempDir dir;
    const auto items = walk_source_dir((dir.path() / "gone").string());
    ASSERT_FALSE(items);
    EXPECT_EQ(items.error(), "walk: " + (dir.path() / "gone").string() +
                                 ": No such file or directory (os error 2)");
}

TEST(LocalFile, ReadsOnlyWhatIsStillARegularFile) {
    const test::TempDir dir;
    const auto file = dir.write("a.bin", std::string("\0\1\2", 3));
    EXPECT_EQ(read_local_file(file), (Bytes{0, 1, 2}));
    EXPECT_EQ(read_local_file(dir.write("empty", "")), Bytes{});

    // A file replaced by a link or a FIFO after the walk is not read through.
    const auto link = dir.path() / "link";
    fs::create_symlink(file, link);
    EXPECT_EQ(read_local_file(link).error(), "read: Too many levels of symbolic links (os error 40)");
    const auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    EXPECT_EQ(read_local_file(fifo).error(), "read: Invalid argument (os error 22)");
    EXPECT_EQ(read_local_file(dir.path()).error(), "read: Invalid argument (os error 22)");
    EXPECT_EQ(read_local_file(dir.path() / "missing").error(),
              "read: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace pelter
