// The decision of a deploy with --changed for each file, and the plan that
// lists every file of the folder and of the server with its kind.
#include "engine/deploy_plan.hpp"
#include "local/ignore_rules.hpp"
#include "local/file_digest.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pelter {
namespace {

// Feeds hand-made records, hashes and server listings to the deploy engine and compares the kinds,
// reasons and upload flags that come back. The decision for a single file is checked first, then
// whole plans, in which local files, excluded names, skipped entries and the server's listing meet
// in one sorted list. Expected plans are written as lines of text, so one comparison covers order,
// kind and duplicates at once. The hashing of file bytes is checked by itself, since real digests
// feed the largest plan. Nothing here contacts a server: a listing is a plain vector of names and
// sizes.
const std::string SHA_A(64, 'a');
// Both have the 64 characters of a SHA-256 in hex, but no file here hashes to them. The decisions
// need them just to be equal or different.
const std::string SHA_B(64, 'b');

TEST(DecideFile, UploadsWhatIsNewChangedHereOrChangedOnTheServer) {
    struct Case {
        std::optional<RecordedFile> recorded;
        std::string local_sha256;
        std::optional<SkinFile> listed;
        PlanKind kind;
    };
    // Size 10 equals the recorded size in the rows below, so a row that uses it can differ from
    // the record only by its hash.
    const SkinFile listed_10{"a.css", 10};
    // Most rows disturb one input of the last one, where record, local hash and listing agree. An
    // unknown size on the server or an empty local hash counts as Changed: a doubt leads to an
    // upload, not to a file left out.
    const std::vector<Case> cases = {
        {std::nullopt, SHA_A, std::nullopt, PlanKind::New},                          // never stored, not there
        {std::nullopt, SHA_A, listed_10, PlanKind::New},                             // there, but no record of it
        {RecordedFile{10, SHA_A}, SHA_A, std::nullopt, PlanKind::New},               // recorded, gone from the server
        {RecordedFile{10, SHA_A}, SHA_B, listed_10, PlanKind::Changed},              // edited here
        {RecordedFile{10, SHA_A}, SHA_A, SkinFile{"a.css", 11}, PlanKind::Changed},  // changed on the server
        {RecordedFile{10, SHA_A}, SHA_A, SkinFile{"a.css", std::nullopt}, PlanKind::Changed},  // no size said
        {RecordedFile{10, SHA_A}, "", listed_10, PlanKind::Changed},                           // cannot be read
        {RecordedFile{10, SHA_A}, SHA_A, listed_10, PlanKind::Unchanged},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // A missing record or listing is passed as a null pointer. The other pointers point into
        // the case itself, which outlives the call.
        const FileDecision decision = decide_file(c.recorded ? &*c.recorded : nullptr, c.local_sha256,
                                                  c.listed ? &*c.listed : nullptr);
        // The words are compared rather than the enum values, so a failure prints readable kinds
        // next to the case number.
        EXPECT_EQ(plan_kind_word(decision.kind), plan_kind_word(c.kind)) << "case " << i;
        EXPECT_FALSE(decision.reason.empty()) << "case " << i;
    }
}

TEST(DecideFile, WithoutChangedEveryFileOfTheFolderIsUploaded) {
    // Unchanged is the one kind of these five whose answer depends on the flag, so it is checked
    // apart from the loop.
    EXPECT_TRUE(is_uploaded(PlanKind::Unchanged, false));
    EXPECT_FALSE(is_uploaded(PlanKind::Unchanged, true));
    for (const bool changed_only : {false, true}) {
        EXPECT_TRUE(is_uploaded(PlanKind::New, changed_only));
        EXPECT_TRUE(is_uploaded(PlanKind::Changed, changed_only));
        EXPECT_FALSE(is_uploaded(PlanKind::Excluded, changed_only));
        EXPECT_FALSE(is_uploaded(PlanKind::ServerOnly, changed_only));
    }
}

TEST(MakePlan, ListsEveryFileOfTheFolderAndOfTheServerSortedByName) {
    // The files must really exist, because digest_items works on them; the folder stays until the
    // end of the test.
    const test::TempDir dir;
    const std::vector<UploadItem> items = {
        {"same.txt", dir.write("same.txt", "same"), "same.txt", 4},
        {"edited.txt", dir.write("edited.txt", "edited"), "edited.txt", 6},
        {"added.txt", dir.write("added.txt", "added"), "added.txt", 5},
    };
    const auto digests = digest_items(items);
    // same.txt gets the true hash of its four bytes, so record, file and listing agree. edited.txt
    // agrees in size (6 in all three places) and differs by hash alone, so a comparison of sizes
    // would miss the edit. added.txt has no record.
    const RecordedFiles record = {
        {"same.txt", {4, sha256_hex(std::vector<std::uint8_t>{'s', 'a', 'm', 'e'})}},
        {"edited.txt", {6, SHA_A}},
    };
    // old.txt is known to the server alone. .env is both listed and excluded, and must come out
    // once, as excluded, not a second time as server-only.
    const std::vector<SkinFile> listed = {{"same.txt", 4}, {"edited.txt", 6}, {"old.txt", 3}, {".env", 9}};
    const std::vector<std::string> excluded = {".env"};
    for (const bool changed_only : {false, true}) {
        const DeployPlan plan = make_plan({.items = items,
                                           .digests = digests,
                                           .excluded = excluded,
                                           .record = record,
                                           .listed = listed,
                                           .changed_only = changed_only});
        std::vector<std::string> seen;
        for (const PlannedFile& f : plan.files)
            seen.push_back(std::string(plan_kind_word(f.kind)) + " " + f.name + (f.upload ? " up" : ""));
        // The flag changes nothing but the upload mark of this one file; its kind stays unchanged
        // in both runs.
        const std::string same = changed_only ? "unchanged same.txt" : "unchanged same.txt up";
        // The order is by the bytes of the name and not by kind: '.' sorts before the letters, so
        // .env comes first.
        EXPECT_EQ(seen, (std::vector<std::string>{"excluded .env", "new added.txt up", "changed edited.txt up",
                                                  "server-only old.txt", same}));
        // added.txt and edited.txt go up either way; same.txt is the third when the flag is off.
        EXPECT_EQ(count_uploads(plan), changed_only ? 2u : 3u);
        EXPECT_EQ(count_kind(plan, PlanKind::ServerOnly), 1u);
        // Each local file keeps its place in the walk, so that a deploy can send it.
        for (const PlannedFile& f : plan.files) {
            // The item is an index into items, not a copy, and a row may have none. After the
            // sort, a row's position says nothing about its place in items, so the index has to be
            // right.
            if (f.item) {
                EXPECT_EQ(items[*f.item].name, f.name);
            }
        }
    }
}

// What the walk skipped is its own kind, never uploaded; one the server
// holds under the same name is no server-only file either: it is in the folder.
TEST(MakePlan, SkippedEntriesAreTheirOwnKind) {
    // With no items and no excluded names, a row can come only from the skipped entries or the
    // listing.
    const std::vector<UploadItem> items;
    const std::vector<std::expected<std::string, Error>> digests;
    const std::vector<std::string> excluded;
    const std::vector<SkippedEntry> skipped = {
        {"link.html", SkipReason::SymbolicLink}, {"pipe", SkipReason::NotRegular}, {"gone/", SkipReason::Vanished}};
    const RecordedFiles record;
    const std::vector<SkinFile> listed = {{"link.html", 4}};
    // Members not named here keep their defaults. Designated initialisers must follow the order of
    // declaration, so a new one has to be put in its place.
    const DeployPlan plan = make_plan({.items = items,
                                       .digests = digests,
                                       .excluded = excluded,
                                       .skipped = skipped,
                                       .record = record,
                                       .listed = listed});
    std::vector<std::string> seen;
    for (const PlannedFile& f : plan.files)
        seen.push_back(std::string(plan_kind_word(f.kind)) + " " + f.name + ": " + f.reason + (f.upload ? " up" : ""));
    // The input order was link.html, pipe, gone/, so this also shows that skipped entries are
    // sorted. link.html appears once although the server lists it too.
    EXPECT_EQ(seen, (std::vector<std::string>{"skipped gone/: vanished while the folder was walked",
                                              "skipped link.html: symbolic link: never followed",
                                              "skipped pipe: not a regular file"}));
    EXPECT_EQ(count_kind(plan, PlanKind::Skipped), 3u);
    EXPECT_EQ(count_uploads(plan), 0u);
}

TEST(Sha256, OfAFileIsOfItsBytes) {
    const test::TempDir dir;
    const std::string big(300'000, 'x');  // more than one piece of the reading
    const auto path = dir.write("big", big);
    // The well-known digest of "abc" pins the in-memory hash first; the hash of a file is then
    // compared with it.
    EXPECT_EQ(sha256_hex(std::vector<std::uint8_t>{'a', 'b', 'c'}),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(*sha256_hex_of_file(path), sha256_hex(std::vector<std::uint8_t>(big.begin(), big.end())));
    // A file that cannot be opened gives a failure and not the hash of empty input.
    EXPECT_FALSE(sha256_hex_of_file(dir.path() / "missing"));
}

}  // namespace
// With --delete the server-only files become removals, but for those the
// ignore rules exclude (whatever the folder holds) and those below an entry
// the walk skipped (a link to a folder): they stay, as server-only files.
TEST(MakePlan, WithDeleteServerOnlyFilesAreRemovedButExcludedAndSkippedOnesStay) {
    // The folder and the excluded list are both empty, so .git/config and notes.log can be kept
    // only through the rules passed in below.
    const std::vector<UploadItem> items;
    const std::vector<std::expected<std::string, Error>> digests;
    const std::vector<std::string> excluded;
    const std::vector<SkippedEntry> skipped = {{"lib", SkipReason::SymbolicLink}};
    const RecordedFiles record;
    // lib/x.js lies below the skipped lib and stays. library.js merely starts with the same
    // letters and is removed, so the check must respect the '/' after the folder's name.
    const std::vector<SkinFile> listed = {{"old.css", 3},     {"gone/a.js", 2}, {"notes.log", 4},
                                          {".git/config", 1}, {"lib/x.js", 5},  {"library.js", 6}};
    IgnoreRules rules = default_ignore_rules();
    // Only the log pattern is added here; .git/config has to be covered by the default rules.
    rules.push_back(*parse_ignore_pattern("*.log"));
    for (const bool remove : {false, true}) {
        const DeployPlan plan = make_plan({.items = items,
                                           .digests = digests,
                                           .excluded = excluded,
                                           .skipped = skipped,
                                           .record = record,
                                           .listed = listed,
                                           .remove_server_only = remove,
                                           .rules = rules});
        std::vector<std::string> seen;
        for (const PlannedFile& f : plan.files) seen.push_back(std::string(plan_kind_word(f.kind)) + " " + f.name);
        const std::string moved = remove ? "remove" : "server-only";
        // '/' sorts before 'r', so lib/x.js comes before library.js. The rows with a fixed word
        // must be the same in both runs.
        EXPECT_EQ(seen, (std::vector<std::string>{"server-only .git/config", moved + " gone/a.js", "skipped lib",
                                                  "server-only lib/x.js", moved + " library.js",
                                                  "server-only notes.log", moved + " old.css"}));
        // The three are gone/a.js, library.js and old.css. Removals do not count as uploads, as
        // the next check shows.
        EXPECT_EQ(count_kind(plan, PlanKind::Remove), remove ? 3u : 0u);
        EXPECT_EQ(count_uploads(plan), 0u);
    }
}

}  // namespace pelter
