// pelter deploy --delete against a development server: the skin's files
// that the folder lacks are removed once every upload has succeeded, never
// those the ignore rules exclude, none after a failed upload, none past
// --max-delete or (without it) past half of the skin; a server that refuses
// the removal form fails each removal and the run says why it may have;
// --dry-run --delete lists what would go as "remove".
#include "support/file_tree.hpp"
#include "support/temp_dir.hpp"
#include "pelter/skins.hpp"
#include "pelter_against.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace pelter::test {
namespace {

// On the server before each deploy: two files the folder has, two it lacks,
// one its .pelterignore excludes and one the built-in list excludes.
const Tree SERVER_SKIN = {{"index.html", "<p>old</p>"}, {"site.css", "a{}"},  {"old.css", "b{}"},
                          {"gone/a.js", "x()"},         {"keep.log", "kept"}, {".git/config", "[core]"}};
// Both shared names carry bytes that differ from the server's, so an upload shows in the content.
// The .pelterignore stays home itself: a full run reports 2/2 files uploaded, and MIRRORED has no
// such name.
const Tree FOLDER = {{"index.html", "<p>new</p>"}, {"site.css", "a{color:red}"}, {".pelterignore", "*.log\n"}};

// One row of the table below. Designated initializers must follow the declaration order, and a
// field a row leaves out keeps its default, so a row without a status expects 0 and one without
// err_has checks nothing there.
struct DeleteCase {
    std::string name;
    std::vector<std::string> args{};   // after "deploy blue DIR"
    std::vector<std::string> fault{};  // the server's --fault arguments
    // Copied while CASES is initialized, so FOLDER has to stay defined above CASES in this file.
    Tree folder = FOLDER;
    int status = 0;
    std::vector<std::string> left{};     // the skin's files afterwards, sorted
    std::vector<std::string> err_has{};  // lines or parts of standard error
    std::vector<std::string> out_has{};  // parts of standard output
    // Stays true when only a later step fails: with site.css refused or removals unsupported,
    // index.html has still gone up.
    bool files_changed = true;           // whether index.html holds the folder's bytes afterwards
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name for a failing
// parameter instead of a dump of its bytes.
void PrintTo(const DeleteCase& c, std::ostream* os) { *os << c.name; }

// In the byte order std::ranges::sort gives, "." before letters, because the comparison with
// skin_files() is order-sensitive. The test also compares a row's left with this list to recognise
// the runs that must remove nothing.
const std::vector<std::string> EVERY_FILE = {".git/config", "gone/a.js", "index.html",
                                             "keep.log",    "old.css",   "site.css"};
// EVERY_FILE less old.css and gone/a.js: keep.log survives through the folder's "*.log" rule and
// .git/config through the built-in list.
const std::vector<std::string> MIRRORED = {".git/config", "index.html", "keep.log", "site.css"};

// With FOLDER, 2 of the 6 server files are due for removal, under half, so plain --delete
// proceeds. The folder holding only other.txt has no .pelterignore, so keep.log loses its
// protection too: 5 of 6 would go, and just .git/config is spared. A dry run exits with 0 even
// where the real deploy would be refused with 2.
const std::vector<DeleteCase> CASES = {
    {.name = "RemovesOnlyTheServerFilesTheFolderLacksAndDoesNotExclude",
     .args = {"--delete"},
     .left = MIRRORED,
     .err_has = {"2 server files not in the folder are removed once the uploads succeed", "removed: old.css",
                 "removed: gone/a.js", "Removed 2/2 server files not in the folder", "Done. 2/2 files uploaded",
                 "0 errors, 2 removed"}},
    {.name = "JsonCountsTheRemovedFiles",
     .args = {"--delete", "--json"},
     .left = MIRRORED,
     .out_has = {"\"errors\":0,\"removed\":2,"}},
    {.name = "WithChangedToo",
     .args = {"--delete", "--changed"},
     .left = MIRRORED,
     .err_has = {"removed: old.css", "Removed 2/2 server files not in the folder"}},
    {.name = "NoneAfterAFailedUpload",
     .args = {"--delete"},
     .fault = {"--fault", "refuse-file:site.css"},
     .status = 2,
     .left = EVERY_FILE,
     .err_has = {"FAIL site.css", "Not removing 2 server files not in the folder: 1 file failed"}},
    {.name = "MaxDeleteRefusesBeforeAnyChange",
     .args = {"--delete", "--max-delete", "1"},
     .status = 2,
     .left = EVERY_FILE,
     .err_has = {"error: refusing to remove 2 of the 6 files of skin 'blue': more than --max-delete 1 allows; "
                 "nothing was changed"},
     .files_changed = false},
    {.name = "MaxDeleteAllowsAsMany",
     .args = {"--delete", "--max-delete", "2"},
     .left = MIRRORED,
     .err_has = {"Removed 2/2 server files not in the folder"}},
    {.name = "MoreThanHalfOfTheSkinIsRefusedWithoutMaxDelete",
     .args = {"--delete"},
     .folder = {{"other.txt", "a mistyped folder"}},
     .status = 2,
     .left = EVERY_FILE,
     .err_has = {"more than half of the skin (a mistyped folder?); give --max-delete 5 to allow it; nothing was "
                 "changed"},
     .files_changed = false},
    {.name = "AServerWithoutTheRemovalFormFailsEachRemoval",
     .args = {"--delete"},
     .fault = {"--fault", "no-removal"},
     .status = 2,
     .left = EVERY_FILE,
     .err_has = {"FAIL old.css: remove: server error: syntax error: DATA expected after the file name",
                 "FAIL gone/a.js: remove: server error:",
                 "Removed 0/2 server files not in the folder; this server may not support removal"}},
    {.name = "DryRunListsTheRemovals",
     .args = {"--delete", "--dry-run"},
     .left = EVERY_FILE,
     .out_has = {"remove\told.css\tnot in the folder; removed after the uploads\n", "remove\tgone/a.js\t",
                 "server-only\tkeep.log\tnot in the folder; kept on the server", "server-only\t.git/config\t",
                 ", 2 remove\n", "would remove 2 server files not in the folder"},
     .files_changed = false},
    {.name = "DryRunTellsThatTheDeployWouldBeRefused",
     .args = {"--delete", "--dry-run", "--max-delete", "1"},
     .left = EVERY_FILE,
     .err_has = {"warning: the deploy would be refused: refusing to remove 2 of the 6 files of skin 'blue': more "
                 "than --max-delete 1 allows"},
     .out_has = {"remove\told.css\t"},
     .files_changed = false},
};

class PelterDelete : public ::testing::TestWithParam<DeleteCase> {};

// Asks the server through the library in a session of its own, so the result does not rest on what
// the pelter run printed. A failed listing comes back as a single made-up entry holding the error,
// which matches no expected list and so shows up in the failure message.
std::vector<std::string> skin_files(const DevServer& server) {
    Session session = open_session(server);
    auto listed = list_skin_files(session, "blue");
    std::vector<std::string> names;
    if (!listed) return {"(list failed: " + error_text(listed.error()) + ")"};
    for (const SkinFile& file : *listed) names.push_back(file.name);
    std::ranges::sort(names);
    return names;
}

// Each case gets its own folders and server, so removals in one cannot affect another. The skin is
// written before the server starts, since the start options import it from that path.
TEST_P(PelterDelete, Deploys) {
    const DeleteCase& c = GetParam();
    TempDir dir;
    write_tree(dir.path() / "skin", SERVER_SKIN);
    write_tree(dir.path() / "folder", c.folder);
    DevServerOptions options;
    options.import_skins = {{"blue", dir.path() / "skin"}};
    options.extra_args = c.fault;
    DevServer server = DevServer::start(options);
    // Without all six files in place at the start, a name absent afterwards would prove nothing
    // about --delete.
    ASSERT_EQ(skin_files(server), EVERY_FILE);

    std::vector<std::string> args = {"deploy", "blue", (dir.path() / "folder").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The state directory lies inside this case's TempDir, so the run neither picks up nor leaves
    // behind state in the user's home.
    const ProcessResult run = pelter_against(server, args, {{"XDG_STATE_HOME", (dir.path() / "state").string()}});

    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(skin_files(server), c.left);
    // Each part may stand anywhere in the output; the order of the parts is not checked.
    for (const std::string& part : c.err_has)
        EXPECT_NE(run.err.find(part), std::string::npos) << part << "\n" << run.err;
    for (const std::string& part : c.out_has)
        EXPECT_NE(run.out.find(part), std::string::npos) << part << "\n" << run.out;
    // Matches the per-file line, such as "removed: old.css", and not the summary "Removed 0/2" or
    // the failure "FAIL old.css: remove: ...", both of which may appear when nothing went.
    if (c.left == EVERY_FILE) {
        EXPECT_EQ(run.err.find("removed: "), std::string::npos) << run.err;
    }
    Session session = open_session(server);
    const auto index = read_skin_file(session, "blue", "index.html");
    // The streamed operand is evaluated only when the assertion fails, so error() is not called on
    // a successful read.
    ASSERT_TRUE(index) << index.error();
    EXPECT_EQ(std::string(index->begin(), index->end()), c.files_changed ? "<p>new</p>" : "<p>old</p>");
}

// The case name becomes the test's suffix, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PelterDelete, ::testing::ValuesIn(CASES),
                         [](const auto& test) { return test.param.name; });

// No server is started: the option mistake has to be reported from the arguments alone, with
// status 64 and not the 2 of a refused removal.
TEST(PelterDeleteUsage, MaxDeleteWithoutDeleteIsAUsageError) {
    const ProcessResult run = run_pelter({"deploy", "blue", "/tmp", "--max-delete", "3"}, {});
    EXPECT_EQ(run.status, 64);
    EXPECT_NE(run.err.find("--max-delete limits --delete: give both"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace pelter::test
