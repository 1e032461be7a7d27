// The record of what pelter stored: where it lives, what survives a round
// trip, how it is written (owner only, atomically) and how a journal of
// confirmed stores folds into it; a record that cannot be read is empty; and
// the lock that keeps a second run of one record waiting.
#include "record/deploy_record.hpp"
#include "record/record_lock.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace pelter {
namespace {

// Exercises the files kept between runs by writing them, reading them back and damaging them on
// disk. A record is saved whole, a journal takes single stores after it, and loading merges the
// two until the next save removes the journal. The folder last deployed from and the lock have
// files of their own, also found by key. Each test that touches the disk works in its own
// temporary folder, so tests share no state but this constant key. Keys that differ from it in one
// part check that files are not mixed up.
const RecordKey KEY{"127.0.0.1", 11024, "admin@example.com", "blue"};

// Repeating one hex digit 64 times gives a hash of the right length, and a different digit per
// entry shows when two entries are swapped.
RecordedFile file_of(std::uint64_t size, char digit) { return {size, std::string(64, digit)}; }

// The mask drops the file type and keeps the permission bits together with setuid, setgid and
// sticky, so an unexpected special bit fails the comparison too.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

TEST(RecordFolder, IsBelowAnAbsoluteXdgStateHomeElseBelowHome) {
    struct Case {
        std::optional<std::string> xdg, home;
        std::optional<std::string> folder;
    };
    // Both values are passed in as arguments, so the cases need not change the environment of the
    // test process. With neither of them set there is no folder at all, rather than a guess.
    const std::vector<Case> cases = {
        {"/state", "/home/u", "/state/pelter"},
        {std::nullopt, "/home/u", "/home/u/.local/state/pelter"},
        {"relative/state", "/home/u", "/home/u/.local/state/pelter"},  // not absolute: ignored
        {"", "/home/u", "/home/u/.local/state/pelter"},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto folder = record_folder(c.xdg, c.home);
        EXPECT_EQ(folder ? std::optional(folder->string()) : std::nullopt, c.folder) << c.xdg.value_or("(unset)");
    }
}

TEST(DeployRecord, KeepsAnyBytesInNamesAndKeys) {
    const test::TempDir dir;
    // The literal "%20" must come back as those three characters. If '%' itself were not escaped,
    // it would be read back as a space. The line break matters because the record is made of
    // lines.
    const RecordKey odd{"::1", 1, "", "a skin%20 with\nbreak"};
    // Spaces and line breaks would split an entry if written raw, and the bytes ff fe show that
    // names are handled as bytes, not as text in UTF-8. An empty file, size 0, is a valid entry.
    const RecordedFiles files = {
        {"plain.css", file_of(3, '1')},           {"with space/and%percent", file_of(0, '2')},
        {"line\nbreak\ttab", file_of(7, '3')},    {"-", file_of(1, '4')},
        {"\xff\xfe not utf-8", file_of(99, '5')}, {"ünïcödé.html", file_of(12, '6')},
    };
    ASSERT_TRUE(save_record(dir.path() / "state", odd, files));
    const LoadedRecord loaded = load_record(dir.path() / "state", odd);
    EXPECT_TRUE(loaded.warnings.empty());
    EXPECT_EQ(loaded.files, files);
    // Another key does not read this one's record.
    EXPECT_TRUE(load_record(dir.path() / "state", KEY).files.empty());
    EXPECT_NE(record_path(dir.path(), odd), record_path(dir.path(), KEY));
}

TEST(DeployRecord, IsReadableByItsOwnerOnly) {
    const test::TempDir dir;
    // Neither of the two levels exists yet, so the save has to create both, and the parent must be
    // as closed as the folder itself.
    const fs::path folder = dir.path() / "made" / "pelter";
    ASSERT_TRUE(save_record(folder, KEY, {{"a", file_of(1, 'a')}}));
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder.parent_path()), 0700u);
    EXPECT_EQ(mode_of(record_path(folder, KEY)), 0600u);
    // Opening is enough to create the journal; its mode is checked before anything is appended.
    auto journal = RecordJournal::open(folder, KEY);
    ASSERT_TRUE(journal);
    EXPECT_EQ(mode_of(journal_path(folder, KEY)), 0600u);
}

TEST(DeployRecord, AFailedSaveLeavesTheOldRecordAndNoPartOfTheNew) {
    const test::TempDir dir;
    const fs::path folder = dir.path() / "pelter";
    const RecordedFiles old = {{"a", file_of(1, 'a')}};
    ASSERT_TRUE(save_record(folder, KEY, old));
    // The rename cannot replace a folder: the save fails after writing its temporary file.
    const fs::path record = record_path(folder, KEY);
    // The good record is moved aside, not deleted, so it can be put back at the end.
    fs::rename(record, dir.path() / "kept");
    fs::create_directory(record);
    // With a child inside, the folder cannot be cleared by a plain remove either.
    fs::create_directory(record / "inside");
    EXPECT_FALSE(save_record(folder, KEY, {{"b", file_of(2, 'b')}}));
    // Listing the folder finds a leftover temporary file whatever its name is.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{record.filename().string()});
    // The folder has to go first, since the kept file cannot be renamed onto it.
    fs::remove_all(record);
    fs::rename(dir.path() / "kept", record);
    EXPECT_EQ(load_record(folder, KEY).files, old);
}

TEST(DeployRecord, ThatCannotBeParsedIsEmptyWithAWarning) {
    const test::TempDir dir;
    const fs::path folder = dir.path() / "pelter";
    ASSERT_TRUE(save_record(folder, KEY, {{"a", file_of(1, 'a')}, {"b", file_of(2, 'b')}}));
    const fs::path record = record_path(folder, KEY);
    // The variants are built from the bytes of a record just written, so those based on it differ
    // from a valid one by a single fault.
    std::ifstream in(record, std::ios::binary);
    const std::string good{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The last text needs its explicit length of 10: it starts with a zero byte, where a plain C
    // string would end, which would make it the empty case again.
    const std::vector<std::string> corrupt = {
        "",                                                             // not even a version line
        "pelter deploy record 9\n" + good.substr(good.find('\n') + 1),  // a version not known
        good.substr(0, good.size() - 10),                               // cut short
        good + "file c notanumber " + std::string(64, 'c') + "\n",
        good + "file d 1 tooshort\n",
        good + "file %zz 1 " + std::string(64, 'e') + "\n",  // a bad escape
        std::string("\0\x01\x02 binary", 10),
    };
    for (const std::string& text : corrupt) {
        // The temporary stream closes at the end of the statement, so the bytes are on disk before
        // the load.
        std::ofstream(record, std::ios::binary | std::ios::trunc) << text;
        const LoadedRecord loaded = load_record(folder, KEY);
        // Some variants still hold the intact lines of a and b. One bad line discards them as
        // well: a record is taken whole or not at all.
        EXPECT_TRUE(loaded.files.empty()) << text;
        ASSERT_EQ(loaded.warnings.size(), 1u) << text;
        EXPECT_NE(loaded.warnings[0].find("treated as empty"), std::string::npos) << loaded.warnings[0];
    }
}

TEST(DeployRecord, JournalOfConfirmedStoresFoldsIntoTheRecordUntilTheNextSave) {
    const test::TempDir dir;
    const fs::path folder = dir.path() / "pelter";
    ASSERT_TRUE(save_record(folder, KEY, {{"a", file_of(1, 'a')}, {"b", file_of(2, 'b')}}));
    {
        // The block closes the journal before the torn line is written behind its back.
        auto journal = RecordJournal::open(folder, KEY);
        ASSERT_TRUE(journal);
        // b is already in the record with size 2; the later journal entry must win, so it loads
        // with size 20.
        ASSERT_TRUE(journal->append("b", file_of(20, 'c')));
        ASSERT_TRUE(journal->append("new file", file_of(3, 'd')));
    }
    // A write a crash cut short: left out, and the next journal line stands on its own.
    std::ofstream(journal_path(folder, KEY), std::ios::binary | std::ios::app) << "file torn 5 abc";
    {
        // The torn text has no line end. Appended directly, the next entry would run on from "abc"
        // and be lost with it, so the journal must separate them.
        auto journal = RecordJournal::open(folder, KEY);
        ASSERT_TRUE(journal);
        ASSERT_TRUE(journal->append("after", file_of(4, 'e')));
    }
    // a comes from the record alone, b from the journal over the record, and the other two from
    // the journal alone. The torn file is absent.
    const RecordedFiles expected = {
        {"a", file_of(1, 'a')}, {"b", file_of(20, 'c')}, {"new file", file_of(3, 'd')}, {"after", file_of(4, 'e')}};
    LoadedRecord loaded = load_record(folder, KEY);
    EXPECT_EQ(loaded.files, expected);
    // Saving what was loaded moves the journal's entries into the record. The journal may then go,
    // and the load below gives the same files without it.
    ASSERT_TRUE(save_record(folder, KEY, loaded.files));
    EXPECT_FALSE(fs::exists(journal_path(folder, KEY)));
    EXPECT_EQ(load_record(folder, KEY).files, expected);
}

// The folder a skin was last deployed from: kept whatever bytes its path
// holds, compared in one form however it was typed, and known only to its
// own key; a file that is not one of this key's names no folder.
TEST(DeployedFolder, IsKeptPerKeyInOneFormAndOnlyForItsOwnKey) {
    const test::TempDir dir;
    const fs::path folder = dir.path() / "pelter";
    const fs::path source = dir.path() / "site one\n%\xff";
    // The sub folder is created so that "sub/.." in the list of typed forms names a real path.
    fs::create_directories(source / "sub");
    EXPECT_EQ(load_deployed_folder(folder, KEY), std::nullopt) << "none saved yet";

    // The plain path, a detour through "..", and a trailing slash must all be stored and compared
    // as the plain path.
    for (const fs::path& typed : {source, source / "sub" / "..", fs::path(source.string() + "/")}) {
        ASSERT_TRUE(save_deployed_folder(folder, KEY, typed));
        EXPECT_EQ(load_deployed_folder(folder, KEY), source.string()) << typed;
        EXPECT_EQ(comparable_folder(typed), source.string()) << typed;
    }
    EXPECT_EQ(mode_of(deployed_folder_path(folder, KEY)), 0600u);

    // Differs from KEY only in the capital letter of the skin, so keys are case-sensitive.
    const RecordKey other{"127.0.0.1", 11024, "admin@example.com", "Blue"};
    EXPECT_EQ(load_deployed_folder(folder, other), std::nullopt);
    // The copy lies exactly where the other key looks. It is refused because of the key it holds,
    // so the file name alone is not trusted.
    fs::copy_file(deployed_folder_path(folder, KEY), deployed_folder_path(folder, other));
    EXPECT_EQ(load_deployed_folder(folder, other), std::nullopt) << "a file of another key names no folder";
    std::ofstream(deployed_folder_path(folder, KEY), std::ios::app) << "folder /elsewhere\n";
    EXPECT_EQ(load_deployed_folder(folder, KEY), std::nullopt) << "a second line makes it no folder file";
}

TEST(DeployRecord, JournalOfAnotherKeyIsIgnored) {
    const test::TempDir dir;
    const fs::path folder = dir.path() / "pelter";
    // Only the port differs. Renaming its journal to KEY's path below makes the content disagree
    // with the name.
    const RecordKey other{"127.0.0.1", 11025, "admin@example.com", "blue"};
    {
        auto journal = RecordJournal::open(folder, other);
        ASSERT_TRUE(journal);
        ASSERT_TRUE(journal->append("a", file_of(1, 'a')));
    }
    fs::rename(journal_path(folder, other), journal_path(folder, KEY));
    const LoadedRecord loaded = load_record(folder, KEY);
    EXPECT_TRUE(loaded.files.empty());
    // An ignored journal is reported, unlike a foreign folder file, which simply gives no folder.
    EXPECT_EQ(loaded.warnings.size(), 1u);
}

// A lock is taken by one open file at a time, in one process as across
// processes; the holder's id is in the file while it holds it.
TEST(RecordLockFile, ASecondTakerWaitsForTheHolderAndNamesIt) {
    test::TempDir dir;
    const fs::path path = lock_path(dir.path(), KEY);
    auto held = lock_record(path, {});
    ASSERT_TRUE(held.has_value()) << error_text(held.error().error);
    EXPECT_EQ(mode_of(path), 0600u);

    std::vector<std::optional<long>> told;
    // A limit of zero gives up at once, yet the waiting callback still runs, exactly once. Both
    // takers are in this process, so the holder it names is our own pid.
    auto refused = lock_record(path, {.limit = std::chrono::milliseconds(0),
                                      .waiting = [&told](std::optional<long> holder) { told.push_back(holder); }});
    ASSERT_FALSE(refused.has_value());
    // Tells a lock that someone holds from a lock file that cannot be used; the next test checks
    // the other side.
    EXPECT_TRUE(refused.error().held_elsewhere);
    EXPECT_EQ(told, (std::vector<std::optional<long>>{static_cast<long>(::getpid())}));
    EXPECT_NE(error_text(refused.error().error).find("(pid " + std::to_string(::getpid()) + ")"), std::string::npos);

    // Released while the other waits: it goes on.
    std::optional<RecordLock> releasing(std::move(*held));
    // Declared after releasing, so the thread is joined before the optional it uses is destroyed.
    std::jthread release([&releasing] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        releasing.reset();
    });
    // The 60 seconds are only a bound against hanging; the lock comes free after about 50
    // milliseconds.
    auto waited = lock_record(path, {.limit = std::chrono::seconds(60)});
    EXPECT_TRUE(waited.has_value());
}

TEST(RecordLockFile, AStoppedWaitEndsAtOnceAndAnUnusableFileIsNoWait) {
    test::TempDir dir;
    const fs::path path = lock_path(dir.path(), KEY);
    auto held = lock_record(path, {});
    ASSERT_TRUE(held.has_value());
    std::stop_source stop;
    // The stop is requested before the call, so no timing is involved. If it were ignored, the
    // limit of an hour would make the test hang.
    stop.request_stop();
    auto stopped = lock_record(path, {.limit = std::chrono::hours(1), .stop = stop.get_token()});
    ASSERT_FALSE(stopped.has_value());
    EXPECT_TRUE(stopped.error().held_elsewhere);
    EXPECT_TRUE(error_text(stopped.error().error).starts_with("stopped while waiting"))
        << error_text(stopped.error().error);

    // The parent folder does not exist and is not created by the lock. Waiting could not help, so
    // the error does not claim another holder.
    auto no_folder = lock_record(dir.path() / "missing" / "x.lock", {});
    ASSERT_FALSE(no_folder.has_value());
    EXPECT_FALSE(no_folder.error().held_elsewhere);
}

}  // namespace
}  // namespace pelter
