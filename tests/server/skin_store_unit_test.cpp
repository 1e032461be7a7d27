// The skin store on its own in a temporary folder: which folders a durable
// store flushes, and the names that entries on disk stand for.
#include "apps/qvs-devserver/names.hpp"
#include "apps/qvs-devserver/pending_file.hpp"
#include "apps/qvs-devserver/skin_store.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>

#include <sys/stat.h>

namespace pelter::devserver {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

class DurableStore : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        store_.durable = GetParam();
        store_.folder_synced = [this](const fs::path& folder) {
            synced_.insert(folder.lexically_relative(dir_.path()));
        };
        ASSERT_TRUE(open_skin_store(store_, dir_.path()));
    }
    // The folders flushed by `step`, relative to the data folder.
    template <typename Step>
    std::set<fs::path> flushed_by(Step step) {
        synced_.clear();
        EXPECT_TRUE(step());
        return synced_;
    }
    std::set<fs::path> when_durable(std::set<fs::path> folders) const {
        return GetParam() ? std::move(folders) : std::set<fs::path>{};
    }

    TempDir dir_;
    SkinStore store_;
    std::set<fs::path> synced_;
};

TEST_P(DurableStore, FlushesEveryFolderWhoseEntriesAStoreChanged) {
    EXPECT_EQ(flushed_by([&] { return create_skin(store_, "blue"); }), when_durable({"skins"}));
    // The file's own folder for the rename, and the folder above each new one for its mkdir.
    EXPECT_EQ(flushed_by([&] { return store_skin_file(store_, "blue", "css/deep/site.css", text_bytes("p {}")); }),
              when_durable({"skins/blue", "skins/blue/css", "skins/blue/css/deep"}));
    EXPECT_EQ(flushed_by([&] { return store_skin_file(store_, "blue", "css/deep/more.css", text_bytes("a {}")); }),
              when_durable({"skins/blue/css/deep"}));
    EXPECT_EQ(flushed_by([&] { return store_skin_file(store_, "blue", "index.html", text_bytes("x")); }),
              when_durable({"skins/blue"}));
    EXPECT_EQ(flushed_by([&] { return add_domains(store_, {"example.com"}); }), when_durable({"."}));
}

// Every entry of `folder`, by name.
std::set<std::string> entries_of(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

std::string content_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST_P(DurableStore, AStoreAddsOrReplacesWholeAndLeavesNoTemporaryFileBehind) {
    ASSERT_TRUE(create_skin(store_, "blue"));
    const fs::path skin = dir_.path() / "skins" / "blue";
    ASSERT_TRUE(store_skin_file(store_, "blue", "site.css", text_bytes("new")));
    ASSERT_TRUE(store_skin_file(store_, "blue", "site.css", text_bytes("replaced")));
    EXPECT_EQ(content_of(skin / "site.css"), "replaced");
    // A name taken by a folder is refused; neither the folder nor a part-file is left changed.
    fs::create_directory(skin / "taken");
    const auto refused = store_skin_file(store_, "blue", "taken", text_bytes("x"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(fs::is_directory(skin / "taken"));
    EXPECT_EQ(entries_of(skin), (std::set<std::string>{"site.css", "taken"}));

    // One never committed (a store cut short) goes without a trace.
    {
        auto folder = open_folder_beneath(store_.skins.get(), "blue");
        ASSERT_TRUE(folder);
        auto pending = PendingFile::create(folder->get(), GetParam());
        ASSERT_TRUE(pending) << pending.error();
        ASSERT_TRUE(pending->write(text_bytes("half")));
    }
    EXPECT_EQ(entries_of(skin), (std::set<std::string>{"site.css", "taken"}));
}

TEST_P(DurableStore, ARemovalTakesTheFoldersItEmptiesAndFlushesTheOneThatChanged) {
    ASSERT_TRUE(create_skin(store_, "blue"));
    ASSERT_TRUE(store_skin_file(store_, "blue", "css/deep/site.css", text_bytes("p {}")));
    ASSERT_TRUE(store_skin_file(store_, "blue", "css/other.css", text_bytes("a {}")));
    // css/deep empties and goes; css still holds other.css and stays.
    EXPECT_EQ(flushed_by([&] { return remove_skin_file(store_, "blue", "css/deep/site.css"); }),
              when_durable({"skins/blue/css"}));
    EXPECT_FALSE(fs::exists(dir_.path() / "skins/blue/css/deep"));
    EXPECT_EQ(flushed_by([&] { return remove_skin_file(store_, "blue", "css/other.css"); }),
              when_durable({"skins/blue"}));
    EXPECT_TRUE(fs::is_directory(dir_.path() / "skins/blue"));
    EXPECT_FALSE(fs::exists(dir_.path() / "skins/blue/css"));
}

// A store written as it arrives, as the connection does: begun, fed, finished.
std::expected<void, std::string> upload(SkinStore& store, std::string_view skin, std::string_view file,
                                        std::string_view content) {
    auto started = begin_skin_file_upload(store, skin, file);
    if (!started) return std::unexpected(started.error());
    if (auto written = started->file.write(text_bytes(content)); !written) return written;
    return finish_skin_file_upload(store, std::move(*started));
}

// Neither way of storing reaches a folder through a symbolic link (out of
// the skin or within it), through a file, or in a skin that is not a real
// folder; none leaves a file or folder behind, here or where a link points.
TEST_P(DurableStore, AStoreReachesItsFolderOnlyThroughTheSkinsOwnFolders) {
    ASSERT_TRUE(create_skin(store_, "blue"));
    const fs::path skin = dir_.path() / "skins" / "blue";
    const fs::path outside = dir_.path() / "outside";
    fs::create_directories(outside / "deeper");
    fs::create_directory(skin / "css");
    fs::create_directory(skin / "taken");
    fs::create_directory_symlink(outside, skin / "link");
    fs::create_directory_symlink(skin / "css", skin / "inner-link");
    fs::create_directory_symlink(outside, dir_.path() / "skins" / "linked");
    std::ofstream(skin / "plain.txt") << "text";
    const auto skin_before = entries_of(skin);
    const struct {
        const char* skin;
        const char* file;
        const char* error;
    } cases[] = {
        {"blue", "link/x.css", "refused: symbolic link in the path"},
        {"blue", "link/deeper/x.css", "refused: symbolic link in the path"},
        {"blue", "link/new/x.css", "refused: symbolic link in the path"},
        {"blue", "inner-link/x.css", "refused: symbolic link in the path"},
        {"blue", "plain.txt/x.css", "not a folder: plain.txt"},
        {"blue", "taken", "a folder has this name"},
        {"green", "x.css", "unknown skin"},
        {"green", "a//b.css", "unknown skin"},  // told before the name's own fault
        {"linked", "x.css", "unknown skin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.skin) + " " + c.file);
        const auto stored = store_skin_file(store_, c.skin, c.file, text_bytes("x"));
        ASSERT_FALSE(stored);
        EXPECT_EQ(stored.error(), c.error);
        const auto uploaded = upload(store_, c.skin, c.file, "x");
        ASSERT_FALSE(uploaded);
        EXPECT_EQ(uploaded.error(), c.error);
        EXPECT_EQ(entries_of(skin), skin_before);
        EXPECT_TRUE(entries_of(skin / "css").empty());
        EXPECT_EQ(entries_of(outside), std::set<std::string>{"deeper"});
        EXPECT_TRUE(entries_of(outside / "deeper").empty());
    }
    // The same paths with real folders work both ways, new folders and all.
    ASSERT_TRUE(store_skin_file(store_, "blue", "css/new/x.css", text_bytes("stored")));
    ASSERT_TRUE(upload(store_, "blue", "css/newer/y.css", "uploaded"));
    ASSERT_TRUE(upload(store_, "blue", "css/new/x.css", "replaced"));
    EXPECT_EQ(content_of(skin / "css/new/x.css"), "replaced");
    EXPECT_EQ(content_of(skin / "css/newer/y.css"), "uploaded");
    EXPECT_EQ(entries_of(skin / "css"), (std::set<std::string>{"new", "newer"}));
}

// A read reaches only a regular file through the skin's own folders; a FIFO
// put there by hand is refused at once, not waited on.
TEST_P(DurableStore, AReadOpensOnlyARegularFileThroughTheSkinsOwnFolders) {
    ASSERT_TRUE(create_skin(store_, "blue"));
    const fs::path skin = dir_.path() / "skins" / "blue";
    const fs::path outside = dir_.path() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "secret.txt") << "secret";
    ASSERT_TRUE(store_skin_file(store_, "blue", "css/site.css", text_bytes("p {}")));
    fs::create_directory_symlink(outside, skin / "link");
    fs::create_directory_symlink(skin / "css", skin / "inner-link");
    fs::create_symlink(outside / "secret.txt", skin / "file-link.txt");
    ASSERT_EQ(::mkfifo((skin / "pipe").c_str(), 0644), 0);
    const struct {
        const char* skin;
        const char* file;
        const char* error;
    } cases[] = {
        {"blue", "link/secret.txt", "refused: symbolic link in the path"},
        {"blue", "inner-link/site.css", "refused: symbolic link in the path"},
        {"blue", "file-link.txt", "refused: symbolic link in the path"},
        {"blue", "pipe", "not a file"},
        {"blue", "css", "not a file"},
        {"blue", "css/missing.css", "no such file"},
        {"green", "site.css", "unknown skin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.skin) + " " + c.file);
        const auto read = read_skin_file(store_, c.skin, c.file);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), c.error);
    }
    const auto read = read_skin_file(store_, "blue", "css/site.css");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(std::string(read->begin(), read->end()), "p {}");
}

INSTANTIATE_TEST_SUITE_P(DurableOrNot, DurableStore, ::testing::Bool(),
                         [](const auto& test) { return test.param ? "Durable" : "NotDurable"; });

// The data folder and its skins' folder are the administrator's to place:
// either may be a symbolic link, and stores and settings go through it.
TEST(DataFolder, ALinkAsTheDataFolderOrAsItsSkinsFolderIsFollowed) {
    const TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    fs::create_directories(dir.path() / "real");
    fs::create_directories(dir.path() / "elsewhere");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "data");
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "real" / "skins");
    SkinStore store;
    ASSERT_TRUE(open_skin_store(store, dir.path() / "data"));
    ASSERT_TRUE(create_skin(store, "blue"));
    const auto stored = store_skin_file(store, "blue", "css/site.css", text_bytes("p {}"));
    ASSERT_TRUE(stored) << stored.error();
    ASSERT_TRUE(add_domains(store, {"example.com"}));
    EXPECT_EQ(content_of(dir.path() / "elsewhere" / "blue" / "css" / "site.css"), "p {}");
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "real" / "settings.txt"));
}

TEST(NamesOnDisk, OnlyTheStoredSpellingOfAValidNameStandsForAName) {
    const struct {
        std::string entry;
        std::optional<std::string> name;
    } cases[] = {
        {"site.css", "site.css"},
        {"name with blank.txt", "name with blank.txt"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"%2Eprofile", ".profile"},
        {"100%25", "100%"},
        {"bad\xff.css", std::nullopt},  // not UTF-8 as it stands
        {"%FF", std::nullopt},          // not UTF-8 once decoded
        {"%C3%28.css", std::nullopt},
        {"%ED%A0%80", std::nullopt},  // a surrogate
        {"%41", std::nullopt},        // "A" is stored as "A"
        {"a%2Fb", std::nullopt},      // no single component
        {"%2E%2E", std::nullopt},
        {"%00", std::nullopt},
        {"%zz", std::nullopt},
        {std::string(300, 'x'), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shown_on_disk(c.entry));
        const auto name = name_from_disk(c.entry, "file name");
        const std::optional<std::string> read = name ? std::optional(*name) : std::nullopt;
        EXPECT_EQ(read, c.name) << (name ? "" : name.error());
    }
    EXPECT_NE(name_from_disk("%FF", "skin name").error().find("not UTF-8"), std::string::npos);
}

TEST(NamesOnDisk, TemporaryNamesAreTheServersOwnAndNoStoredNameLooksLikeOne) {
    EXPECT_TRUE(is_temporary_name(temporary_name(4242, 7)));
    for (const char* entry : {".tmp-1-2", ".tmp-123456-99999999"}) EXPECT_TRUE(is_temporary_name(entry)) << entry;
    for (const char* entry : {".tmp-", ".tmp-1", ".tmp-1-", ".tmp--2", ".tmp-1-2x", ".tmp-a-2", "tmp-1-2", ".tmp-1-2-3",
                              ".tmp-notes", "%2Etmp-1-2"})
        EXPECT_FALSE(is_temporary_name(entry)) << entry;
    EXPECT_FALSE(is_temporary_name(encode_component(".tmp-1-2")));
    EXPECT_EQ(shown_on_disk("a\xff\\b\n"), "a\\xff\\x5cb\\x0a");
}

}  // namespace
}  // namespace pelter::devserver
