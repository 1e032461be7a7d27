// The walk of a source folder and the reading of the files it finds.
#include "text/event_text.hpp"
#include "local/source_walk.hpp"
#include "local/local_file.hpp"
#include "support/temp_dir.hpp"

#include "support/error_values.hpp"

#include <cerrno>
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <functional>
#include <map>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace pelter {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Builds small folder trees in temporary directories and pins what a walk reports for them: the
// items to upload, the entries left out by rules, the entries skipped, and the name collisions
// among the items. Further tests read single files, with size limits and with links, pipes,
// devices and folders in place of a file. The file system promises no order of entries, so most
// lists are sorted before they are compared. Where something must happen during a walk, a
// WalkHooks callback does it just before a path is opened; for a read, the test acts between the
// open and the read.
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
    // An empty folder yields no item, so it must not show up among the expected names.
    dir.make_dir("site/empty");
    const Lines expected = {"css/deep/er/site.css", "index.html"};
    // Four spellings of one folder. A name made by cutting off the root's text by length would
    // keep a stray slash or dot for some of them.
    for (const std::string root : {"site", "site/", "site/.", "./site//"}) {
        SCOPED_TRACE(root);
        const auto items = walk_source_dir((dir.path() / root).string());
        ASSERT_TRUE(items) << error_text(items.error());
        EXPECT_EQ(sorted_names(*items), expected);
        for (const UploadItem& item : *items) {
            // The name is relative to the root, but the path must lead to the file from where the
            // test runs, since it is what gets opened later.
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
    // One file directly in the root: a backslash is an ordinary character in a POSIX file name.
    // The walk turns it into a slash, so the item is named as if it lay in sub/x.
    dir.write("sub\\x\\y.txt", "y");
    const auto items = walk_source_dir(dir.path().string());
    ASSERT_TRUE(items);
    // The byte E9 would open a three-byte sequence, but a dot follows it, so that one byte becomes
    // one U+FFFD, written EF BF BD.
    EXPECT_EQ(sorted_names(*items), (Lines{"caf\xEF\xBF\xBD.txt", "sub/x/y.txt"}));
}

TEST(SourceWalk, LinksInsideTheTreeAreSkipped) {
    const test::TempDir dir;
    dir.write("sub/inner.txt", "i");
    // Followed, this link would give the same file a second time as sub-again/inner.txt; a link to
    // a parent folder would never end.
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
    // The error keeps the errno and puts "walk: " and the root's path before it, so the user sees
    // which folder was meant.
    EXPECT_EQ(items.error(), system_error(ErrorKind::LocalFile, ENOENT, "walk: " + (dir.path() / "gone").string()));
}

// The walk over named paths only: what each path gives, and that nothing
// else in the folder is opened.
TEST(SourceWalkPaths, OnlyTheNamedPathsAreLookedAtAsTheWholeWalkWouldSeeThem) {
    const test::TempDir dir;
    for (const char* file : {"index.html", "css/a.css", "css/b.css", "new/x/1.js", "new/x/2.js", "new/top.js",
                             ".git/config", "vendor/lib.js", "vendor/keep/k.js", "untouched/u.html", "real/r.txt"})
        dir.write(file, "x");
    // This rule covers vendor/; .git is left out by the built-in list, which is in force because
    // the walk below gets default options.
    dir.write(".pelterignore", "vendor/\n");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
    struct Case {
        std::string what;
        std::vector<fs::path> paths;
        Lines items;
        Lines excluded;
    };
    // Overlapping paths must not double an item: "new", "new/x/1.js" and "new/x" together give
    // three files, each once. A path below an excluded folder gives neither an item nor an
    // excluded entry, while naming the folder itself gives "vendor/". The ignore file is listed as
    // excluded only when the whole folder is walked.
    const std::vector<Case> cases = {
        {"a file", {"css/a.css"}, {"css/a.css"}, {}},
        {"a new folder is walked whole; a path inside it counts once",
         {"new", "new/x/1.js", "new/x"},
         {"new/top.js", "new/x/1.js", "new/x/2.js"},
         {}},
        {"what is gone is left out", {"gone.txt", "css/gone/deeper.css"}, {}, {}},
        {"a file below an excluded folder is not looked at", {".git/config", "vendor/keep/k.js"}, {}, {}},
        {"an excluded folder named itself is told as the whole walk tells it", {"vendor"}, {}, {"vendor/"}},
        {"nothing behind a link", {"link/r.txt"}, {}, {}},
        {"the empty path is the whole folder",
         {"", "css/a.css"},
         {"css/a.css", "css/b.css", "index.html", "new/top.js", "new/x/1.js", "new/x/2.js", "real/r.txt",
          "untouched/u.html"},
         {".git/", ".pelterignore", "vendor/"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<fs::path> opened;
        // The hook notes each path the walk is about to open, which shows work that the result
        // alone would not reveal.
        const WalkHooks hooks{.before_opening = [&](const fs::path& path) { opened.push_back(path); }};
        const auto tree = walk_source_paths(dir.path().string(), {}, c.paths, hooks);
        ASSERT_TRUE(tree) << error_text(tree.error());
        EXPECT_EQ(sorted_names(tree->items), c.items);
        Lines excluded = tree->excluded;
        std::ranges::sort(excluded);
        EXPECT_EQ(excluded, c.excluded);
        // The empty path asks for the whole folder, where opening "untouched" is right, so the
        // check below is left out. Reading front() needs every case to name at least one path.
        if (c.paths.front().empty()) continue;
        for (const fs::path& path : opened)
            EXPECT_EQ(path.string().find("untouched"), std::string::npos) << "opened " << path;
    }
}

TEST(SourceWalkPaths, ARootThatIsGoneFailsAsTheWholeWalkDoes) {
    const test::TempDir dir;
    const fs::path gone = dir.path() / "gone";
    // A named path that is gone is dropped without an error, as "gone.txt" shows above. A root
    // that is gone must not look like that, or a mistyped folder would pass for one with nothing
    // to upload.
    const auto tree = walk_source_paths(gone.string(), {}, {"a.txt"});
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error(), system_error(ErrorKind::LocalFile, ENOENT, "walk: " + gone.string()));
}

// The walk with the ignore rules: what it keeps, and what it leaves home.
struct Walked {
    Lines items;
    Lines excluded;
    // These count excluded entries, not walked ones. An excluded folder counts as one folder, and
    // the files inside it are not added to the file count.
    std::uint64_t files = 0;
    std::uint64_t folders = 0;
};

Walked walk_with(const fs::path& root, const ExcludeOptions& options) {
    const auto tree = walk_source_tree(root.string(), options);
    // The function returns a value, so it cannot use ASSERT_TRUE, which needs a void function. The
    // exception ends the calling test as a failure with the error's text.
    if (!tree) throw std::runtime_error(error_text(tree.error()));
    Lines excluded = tree->excluded;
    std::sort(excluded.begin(), excluded.end());
    return {sorted_names(tree->items), excluded, tree->excluded_files, tree->excluded_folders};
}

TEST(SourceWalkExcludes, TheRulesOfEachSourceInTheirOrder) {
    const test::TempDir dir;
    for (const char* file : {"index.html", ".git/config", ".git/objects/ab/cdef", ".env", ".env.local",
                             "css/.site.css.swp", "css/site.css", "css/site.css~", "node_modules/lib.js",
                             "node_modules/keep/x.js", "notes.txt", "keep.log", "debug.log"})
        dir.write(file, "x");
    // A later rule overrides an earlier one: "*.log" leaves out keep.log and debug.log, then
    // "!keep.log" brings the first back.
    dir.write(".pelterignore", "# not content\nnode_modules/\n*.log\n!keep.log\n");
    struct Case {
        std::string what;
        ExcludeOptions options;
        Walked expected;
    };
    // In the first case the eight excluded entries are six files and two folders, .git/ and
    // node_modules/, whatever those hold. In the second, "!debug.log" undoes the file's "*.log"
    // because patterns are applied last, and notes.txt takes its place, so the counts stay at 6
    // and 2. In the third, .pelterignore becomes an item itself, since it is the built-in list
    // that leaves it out.
    const std::vector<Case> cases = {
        {"the built-in list and the file",
         {},
         {{"css/site.css", "index.html", "keep.log", "notes.txt"},
          {".env", ".env.local", ".git/", ".pelterignore", "css/.site.css.swp", "css/site.css~", "debug.log",
           "node_modules/"},
          6,
          2}},
        {"patterns come after the file's rules",
         {.default_excludes = true, .patterns = {"notes.txt", "!debug.log"}},
         {{"css/site.css", "debug.log", "index.html", "keep.log"},
          {".env", ".env.local", ".git/", ".pelterignore", "css/.site.css.swp", "css/site.css~", "node_modules/",
           "notes.txt"},
          6,
          2}},
        {"without the built-in list only the file's rules",
         {.default_excludes = false, .patterns = {}},
         {{".env", ".env.local", ".git/config", ".git/objects/ab/cdef", ".pelterignore", "css/.site.css.swp",
           "css/site.css", "css/site.css~", "index.html", "keep.log", "notes.txt"},
          {"debug.log", "node_modules/"},
          1,
          1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Walked walked = walk_with(dir.path(), c.options);
        EXPECT_EQ(walked.items, c.expected.items);
        EXPECT_EQ(walked.excluded, c.expected.excluded);
        EXPECT_EQ(walked.files, c.expected.files);
        EXPECT_EQ(walked.folders, c.expected.folders);
    }
}

TEST(SourceWalkExcludes, AnExcludedFolderIsNotEntered) {
    const test::TempDir dir;
    dir.write("index.html", "i");
    // No rule names the files inside: entered, the folder would give them up.
    dir.write("big/.git/objects/pack/p1", "x");
    dir.write("big/.git/objects/pack/p2", "x");
    const Walked walked = walk_with(dir.path(), {});
    EXPECT_EQ(walked.items, Lines{"index.html"});
    EXPECT_EQ(walked.excluded, Lines{"big/.git/"});
    // The two pack files are not counted, because the walk stops at .git/ and never learns of
    // them. The folder "big" is entered but yields nothing.
    EXPECT_EQ(walked.files, 0u);
    EXPECT_EQ(walked.folders, 1u);
}

TEST(SourceWalkExcludes, WhichSourcesWereApplied) {
    const test::TempDir dir;
    dir.write("a.txt", "a");
    // Plain auto takes the sources by value. A reference into them would dangle, as the walk's
    // result is a temporary that ends with this statement.
    const auto without_file =
        walk_source_tree(dir.path().string(), {.default_excludes = true, .patterns = {"b"}}).value().sources;
    EXPECT_TRUE(without_file.built_in);
    EXPECT_FALSE(without_file.ignore_file);
    // The pattern "b" matches nothing in this folder and still counts: the flags tell which
    // sources were in force, not which of them left something out.
    EXPECT_TRUE(without_file.patterns);
    // Even an empty ignore file counts as applied, so the flag follows the file's presence and not
    // its rules.
    dir.write(".pelterignore", "");
    const auto with_file =
        walk_source_tree(dir.path().string(), {.default_excludes = false, .patterns = {}}).value().sources;
    EXPECT_FALSE(with_file.built_in);
    EXPECT_TRUE(with_file.ignore_file);
    EXPECT_FALSE(with_file.patterns);
}

TEST(SourceWalkExcludes, ARootThatIsNoFolderFailsUnderItsOwnName) {
    const test::TempDir dir;
    const auto file = dir.write("plain.txt", "x");
    // Here the root exists but is a plain file, which gives ENOTDIR where an absent root gives
    // ENOENT.
    const auto tree = walk_source_tree(file.string(), {});
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error(), system_error(ErrorKind::LocalFile, ENOTDIR, "walk: " + file.string()));
}

TEST(SourceWalkExcludes, AnIgnoreFileThatCannotBeReadFailsTheWalk) {
    const test::TempDir dir;
    dir.write("a.txt", "a");
    // A folder of that name cannot be read as rules. The walk fails and names the ignore file, not
    // the root; going on without rules would put files among the items that they were meant to
    // keep out.
    dir.make_dir(".pelterignore");
    const auto tree = walk_source_tree(dir.path().string(), {});
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error(),
              system_error(ErrorKind::LocalFile, EISDIR, "walk: " + (dir.path() / ".pelterignore").string()));
}

TEST(SourceWalkExcludes, TheWalkWithoutRulesKeepsEverything) {
    const test::TempDir dir;
    dir.write(".git/config", "g");
    // If walk_source_dir read this file, "*" would leave out everything and the list would be
    // empty.
    dir.write(".pelterignore", "*\n");
    const auto items = walk_source_dir(dir.path().string());
    ASSERT_TRUE(items);
    EXPECT_EQ(sorted_names(*items), (Lines{".git/config", ".pelterignore"}));
}

// The collision error of each item, by its local path as on disk.
std::map<std::string, std::string> collisions_by_local_path(const std::string& root) {
    const auto items = walk_source_dir(root);
    if (!items) throw std::runtime_error(error_text(items.error()));
    // The errors run parallel to the items: errors[i] belongs to items[i], and an empty text means
    // no collision. The at() below throws if the list is too short.
    const std::vector<std::string> errors = find_name_collisions(*items);
    std::map<std::string, std::string> result;
    for (std::size_t i = 0; i < items->size(); ++i) result[(*items)[i].local.native()] = errors.at(i);
    return result;
}

TEST(NameCollisions, EveryFileOfASharedNameNamesTheOthers) {
    struct Case {
        std::vector<std::string> files;
        std::map<std::string, std::string> errors;  // by local path; empty text: no collision
    };
    // The first two files both get the name a/b.css. The part "(this file: ...)" is added only
    // where the spelling on disk differs from that shared name: a\b.css has it, a/b.css does not.
    // In the same way the file that really holds U+FFFD goes without it, while the one with the
    // raw byte FF has it.
    const std::vector<Case> cases = {
        {{"a/b.css", "a\\b.css", "c.css"},
         {{"a/b.css", "name collides with a\\b.css"},
          {"a\\b.css", "name collides with a/b.css (this file: a\\b.css)"},
          {"c.css", ""}}},
        // Both spellings become U+FFFD in the name; the error shows the bytes apart.
        {{"caf\xe9.txt", "caf\xe8.txt"},
         {{"caf\xe9.txt", "name collides with caf\\xe8.txt (this file: caf\\xe9.txt)"},
          {"caf\xe8.txt", "name collides with caf\\xe9.txt (this file: caf\\xe8.txt)"}}},
        // A name that holds U+FFFD itself, and control characters shown escaped.
        {{"x\x01\xff", "x\x01\xEF\xBF\xBD"},
         {{"x\x01\xff", "name collides with x\\x01\xEF\xBF\xBD (this file: x\\x01\\xff)"},
          {"x\x01\xEF\xBF\xBD", "name collides with x\\x01\\xff"}}},
        // The server tells case apart, and so does the deploy.
        {{"Site.css", "site.css"}, {{"Site.css", ""}, {"site.css", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.files));
        const test::TempDir dir;
        for (const std::string& file : c.files) dir.write(file, "x");
        // Comparing the whole map also fails on a file that is absent from the result or was not
        // expected in it.
        EXPECT_EQ(collisions_by_local_path(dir.path().string()), c.errors);
    }
}

TEST(NameCollisions, AGroupOfManyNamesAFewAndCountsTheRest) {
    const test::TempDir dir;
    // Eight spellings of "a/b/c/d": each backslash could have been a folder.
    for (const char* x : {"/", "\\"})
        for (const char* y : {"/", "\\"})
            for (const char* z : {"/", "\\"}) dir.write(std::string("a") + x + "b" + y + "c" + z + "d", "x");
    const auto errors = collisions_by_local_path(dir.path().string());
    // Two choices in three places make 2 x 2 x 2 = 8 files. The map is keyed by the path on disk,
    // so they stay apart although their uploaded names are equal.
    ASSERT_EQ(errors.size(), 8u);
    for (const auto& [local, error] : errors) {
        SCOPED_TRACE(local);
        EXPECT_TRUE(error.starts_with("name collides with ")) << error;
        // The closing part holds the file's own path and has to go before the last check. One
        // spelling equals the shared name and has no such part; find() then gives npos, and
        // substr() keeps the whole text.
        const std::string others = error.substr(0, error.find(" (this file: "));
        EXPECT_TRUE(others.ends_with(" and 3 more")) << error;
        // Each file has seven others: three commas separate four names, and "3 more" makes up the
        // rest.
        EXPECT_EQ(std::count(others.begin(), others.end(), ','), 3) << error;
        EXPECT_EQ(others.find(local), std::string::npos) << error;
    }
}

TEST(LocalFile, AFileTooLargeToHoldIsRefusedBeforeAnyReading) {
    const test::TempDir dir;
    // Sparse: no disk is used.
    const auto huge = dir.write("huge.bin", "");
    ASSERT_EQ(::truncate(huge.c_str(), 100'000'000'000), 0);
    // The size alone decides here. Reading first would mean holding 100 GB in memory before the
    // refusal.
    EXPECT_EQ(read_local_file(huge).error(),
              make_error(ErrorKind::LocalFile, "file too large: 100000000000 bytes", "read"));
    // The limit is inclusive: five bytes pass a limit of 5, six do not.
    EXPECT_EQ(read_local_file(dir.write("limit.bin", "12345"), 5), (Bytes{'1', '2', '3', '4', '5'}));
    EXPECT_EQ(read_local_file(dir.write("over.bin", "123456"), 5).error(),
              make_error(ErrorKind::LocalFile, "file too large: 6 bytes", "read"));
}

TEST(LocalFile, AFileThatChangesWhileBeingReadFails) {
    struct Case {
        std::string what;
        std::function<void(const std::filesystem::path&)> change;
    };
    const std::vector<Case> cases = {
        {"grows", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "more"; }},
        {"shrinks", [](const fs::path& p) { ASSERT_EQ(::truncate(p.c_str(), 3), 0); }},
        {"is rewritten in place",
         [](const fs::path& p) {
             // UTIME_OMIT leaves the access time alone, and the modification time is set to a
             // fixed moment in the past. The size stays at ten bytes, so the time is the one thing
             // that can give this change away.
             const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const test::TempDir dir;
        const auto path = dir.write("live.log", "0123456789");
        // The file is opened first and changed afterwards, so the read must compare with the state
        // at the open. Reading by path would take the changed file for the real one.
        auto opened = open_local_file(path);
        ASSERT_TRUE(opened) << error_text(opened.error());
        // An ASSERT that fails inside the lambda leaves only the lambda, so the checks after this
        // call still run.
        c.change(path);
        EXPECT_EQ(read_opened_file(*opened).error(),
                  make_error(ErrorKind::LocalFile, "file changed while being read", "read"));
    }
    // Left alone, the same file reads whole.
    const test::TempDir dir;
    const auto opened = open_local_file(dir.write("still.log", "0123456789"));
    ASSERT_TRUE(opened);
    const Bytes content = read_opened_file(*opened).value();
    EXPECT_EQ(std::string(content.begin(), content.end()), "0123456789");
}

TEST(LocalFile, ReadsOnlyWhatIsStillARegularFile) {
    const test::TempDir dir;
    // The length is needed because the content starts with a zero byte; without it the string
    // would be empty.
    const auto file = dir.write("a.bin", std::string("\0\1\2", 3));
    EXPECT_EQ(read_local_file(file), (Bytes{0, 1, 2}));
    EXPECT_EQ(read_local_file(dir.write("empty", "")), Bytes{});

    // A file replaced by a link or a FIFO after the walk is not read through.
    const auto link = dir.path() / "link";
    fs::create_symlink(file, link);
    // The link leads to a regular file and is refused all the same. ELOOP is what open() reports
    // for a link when told not to follow one.
    EXPECT_EQ(read_local_file(link).error(), system_error(ErrorKind::LocalFile, ELOOP, "read"));
    const auto fifo = dir.path() / "fifo";
    // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test instead
    // of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    EXPECT_EQ(read_local_file(fifo).error(), system_error(ErrorKind::LocalFile, EINVAL, "read"));
    // A folder counts as "not a regular file" here and gives EINVAL, while read_small_file further
    // down reports EISDIR for one.
    EXPECT_EQ(read_local_file(dir.path()).error(), system_error(ErrorKind::LocalFile, EINVAL, "read"));
    EXPECT_EQ(read_local_file(dir.path() / "missing").error(), system_error(ErrorKind::LocalFile, ENOENT, "read"));
}

}  // namespace
}  // namespace pelter

namespace pelter {
namespace {

using Skipped = std::vector<SkippedEntry>;

// Sorts a copy by name alone, which is enough because no two entries of one walk share a name in
// these tests. The caller's list stays as the walk returned it.
Skipped sorted_skipped(Skipped skipped) {
    std::ranges::sort(skipped, {}, &SkippedEntry::name);
    return skipped;
}

// A listening socket at `path`, left behind when the descriptor is closed.
void make_socket(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must be strictly shorter than the array: the address starts zeroed, so at least one
    // zero byte is left to end it.
    ASSERT_LT(path.native().size(), sizeof address.sun_path);
    std::copy(path.native().begin(), path.native().end(), address.sun_path);
    // bind() alone creates the entry in the folder, which is what the walk meets; no connection is
    // ever made.
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

TEST(SourceWalkSkipped, LinksAndOtherNonRegularEntriesAreToldOfNotUploaded) {
    const test::TempDir dir;
    dir.write("index.html", "i");
    dir.write("sub/inner.txt", "i");
    dir.write("outside.txt", "o");
    fs::create_directory_symlink(dir.path() / "sub", dir.path() / "sub-again");
    fs::create_symlink(dir.path() / "sub/inner.txt", dir.path() / "inner-link.txt");
    // The target does not exist, and the entry is still reported as a symbolic link: the reason
    // comes from the link itself, not from what it leads to.
    fs::create_symlink("nowhere", dir.path() / "sub/dangling");
    ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((dir.path() / "sub/deeper-pipe").c_str(), 0644), 0);
    make_socket(dir.path() / "socket");
    // What a rule leaves out is excluded, whatever it is: a link named
    // ".env", and the file ".git" of a worktree.
    fs::create_symlink("outside.txt", dir.path() / ".env");
    dir.write(".git", "gitdir: /elsewhere/.git/worktrees/site\n");

    // The pattern puts outside.txt among the excluded entries, so that list holds one entry from a
    // pattern beside two from the built-in list.
    const auto tree = walk_source_tree(dir.path().string(), {.default_excludes = true, .patterns = {"outside.txt"}});
    ASSERT_TRUE(tree) << error_text(tree.error());
    EXPECT_EQ(sorted_names(tree->items), (Lines{"index.html", "sub/inner.txt"}));
    EXPECT_EQ(sorted_skipped(tree->skipped), (Skipped{{"inner-link.txt", SkipReason::SymbolicLink},
                                                      {"pipe", SkipReason::NotRegular},
                                                      {"socket", SkipReason::NotRegular},
                                                      {"sub-again", SkipReason::SymbolicLink},
                                                      {"sub/dangling", SkipReason::SymbolicLink},
                                                      {"sub/deeper-pipe", SkipReason::NotRegular}}));
    Lines excluded = tree->excluded;
    std::ranges::sort(excluded);
    // ".git" has no trailing slash because it is a file here; the folder of that name is listed as
    // ".git/" in the tests above. None of these three may also appear among the skipped entries.
    EXPECT_EQ(excluded, (Lines{".env", ".git", "outside.txt"}));
}

TEST(SourceWalkSkipped, EachSkippedEntryHasItsLine) {
    EXPECT_EQ(skipped_entry_line({"a/link", SkipReason::SymbolicLink}), "skipped (symbolic link): a/link");
    EXPECT_EQ(skipped_entry_line({"pipe", SkipReason::NotRegular}), "skipped (not a regular file): pipe");
    // A vanished entry has a wording of its own without "skipped", and the trailing slash marks it
    // as a folder.
    EXPECT_EQ(skipped_entry_line({"gone/", SkipReason::Vanished}), "vanished: gone/");
}

// A FIFO would block the read for ever, a device never end it or say
// nothing; a file too large for rules is no ignore file either.
TEST(SourceWalkExcludes, AnIgnoreFileThatIsNoSmallRegularFileFailsTheWalk) {
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> make;
        std::string error;
    };
    // The comma expression in the last case first creates an empty file and then yields its path,
    // so resize_file finds something to enlarge. It ends one byte over the limit of 1048576.
    const std::vector<Case> cases = {
        {"a FIFO", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }, "not a regular file"},
        {"a link to a device", [](const fs::path& path) { fs::create_symlink("/dev/null", path); },
         "not a regular file"},
        {"a file over the limit",
         [](const fs::path& path) { fs::resize_file((std::ofstream(path), path), MAX_SMALL_FILE_BYTES + 1); },
         "larger than 1048576 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const test::TempDir dir;
        dir.write("a.txt", "a");
        const fs::path ignore_file = dir.path() / ".pelterignore";
        c.make(ignore_file);
        const auto tree = walk_source_tree(dir.path().string(), {});
        ASSERT_FALSE(tree);
        EXPECT_EQ(error_text(tree.error()), "walk: " + ignore_file.string() + ": " + c.error);
    }
    // One at the limit is read.
    const test::TempDir dir;
    std::string rules = "*.log\n";
    // The rule takes 6 bytes and the other 1048570 become "#", which makes the second line one
    // long comment. The file is then exactly at the limit and still holds a single rule.
    rules.resize(MAX_SMALL_FILE_BYTES, '#');
    dir.write(".pelterignore", rules);
    dir.write("a.log", "a");
    const auto tree = walk_source_tree(dir.path().string(), {});
    ASSERT_TRUE(tree) << error_text(tree.error());
    // Nothing is left only if the rules were really read: "*.log" removes a.log, and the built-in
    // list removes the ignore file.
    EXPECT_TRUE(tree->items.empty());
}

// What is removed while the folder is walked: the hook removes it just
// before the walk opens or examines it, as another program could.
TEST(SourceWalkVanished, WhatVanishesIsSkippedAndTheRestWalked) {
    struct Case {
        std::string what;
        fs::path removed;  // relative to the root
        Lines items;
        Skipped skipped;
    };
    // A removed folder is reported once, with a trailing slash, and not file by file: losing
    // "gone" also loses x.txt and deeper/y.txt, yet the list has one entry. Removing "gone/deeper"
    // leaves gone/x.txt an item.
    const std::vector<Case> cases = {
        {"a folder listed, then removed before it is opened",
         "gone",
         {"a.txt", "kept/z.txt"},
         {{"gone/", SkipReason::Vanished}}},
        {"a folder deeper down",
         "gone/deeper",
         {"a.txt", "gone/x.txt", "kept/z.txt"},
         {{"gone/deeper/", SkipReason::Vanished}}},
        {"a file removed before it is examined",
         "kept/z.txt",
         {"a.txt", "gone/deeper/y.txt", "gone/x.txt"},
         {{"kept/z.txt", SkipReason::Vanished}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const test::TempDir dir;
        for (const char* file : {"a.txt", "gone/x.txt", "gone/deeper/y.txt", "kept/z.txt"}) dir.write(file, "x");
        const fs::path removed = dir.path() / c.removed;
        WalkHooks hooks;
        hooks.before_opening = [&](const fs::path& path) {
            // The exact comparison ties the removal to the moment when this very path is reached,
            // after its parent has been listed. Removed any earlier, it would never be listed and
            // could not be told as vanished.
            if (path == removed) fs::remove_all(path);
        };
        const auto tree = walk_source_tree(dir.path().string(), {}, hooks);
        ASSERT_TRUE(tree) << error_text(tree.error());
        EXPECT_EQ(sorted_names(tree->items), c.items);
        // No sorting is needed here, since every case expects a single skipped entry.
        EXPECT_EQ(tree->skipped, c.skipped);
    }
}

}  // namespace
}  // namespace pelter

namespace pelter {
namespace {

// The files of settings, rules and records: only a regular file of bounded
// size, or a pipe where one is allowed; nothing here may block for ever.
TEST(SmallFile, OnlyARegularFileOfBoundedSizeOrAnAllowedPipeIsRead) {
    const test::TempDir dir;
    const fs::path fits = dir.write("fits", "12345678");
    const fs::path over = dir.write("over", "123456789");
    const fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // pipe_allowed is not set, and the FIFO case below shows that a pipe is then refused.
    const SmallFileRules eight{.max_bytes = 8};
    struct Case {
        std::string what;
        fs::path path;
        std::string error;  // empty: read, giving "12345678"
    };
    // The FIFO has no writer and /dev/zero has no end, so both must be refused by their kind
    // before any read. The folder and the absent path keep their system errors, without a context
    // in front.
    const std::vector<Case> cases = {
        {"a file at the limit", fits, ""},
        {"a file over it", over, "larger than 8 bytes"},
        {"a FIFO", fifo, "not a regular file"},
        {"a device", "/dev/zero", "not a regular file"},
        {"a folder", dir.path(), error_text(system_error(ErrorKind::LocalFile, EISDIR))},
        {"nothing", dir.path() / "missing", error_text(system_error(ErrorKind::LocalFile, ENOENT))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto text = read_small_file(c.path, eight);
        if (c.error.empty()) {
            EXPECT_EQ(text.value_or("(failed)"), "12345678");
        } else {
            ASSERT_FALSE(text);
            EXPECT_EQ(error_text(text.error()), c.error);
        }
    }
}

TEST(SmallFile, AnAllowedPipeIsReadOnceItsWriterHasWritten) {
    const test::TempDir dir;
    const fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const SmallFileRules pipe{.max_bytes = 8, .pipe_allowed = true};
    struct Case {
        std::string written;
        std::string result;  // the text, or the error
    };
    // A writer that closes without writing gives an empty text, not an error. Nine bytes against a
    // limit of 8 fail; a pipe tells no size beforehand, so this can only come out while reading.
    for (const Case& c : {Case{"secret\n", "secret\n"}, Case{"", ""}, Case{"123456789", "larger than 8 bytes"}}) {
        SCOPED_TRACE(c.written);
        // The writer may come before or after the reader's open; either way the text is read whole.
        std::thread writer([&] { std::ofstream(fifo) << c.written; });
        // Opening a FIFO for writing waits for a reader, so this call is also what lets the
        // writer's thread go on.
        const auto text = read_small_file(fifo, pipe);
        // Joining comes before the check and on every pass: destroying a std::thread that was not
        // joined ends the program, and the lambda refers to this pass's case.
        writer.join();
        EXPECT_EQ(text ? *text : error_text(text.error()), c.result);
    }
}

}  // namespace
}  // namespace pelter
