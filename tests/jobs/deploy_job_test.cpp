// The deploy jobs against the development server, with their events read
// from the channel as the window reads them.
#include "support/devserver.hpp"
#include "job_test_support.hpp"
#include "local/source_walk.hpp"
#include "engine/deploy_job.hpp"
#include "local/file_digest.hpp"
#include "apps/pelter-gui/state/app_state.hpp"
#include "pelter/skins.hpp"
#include "support/temp_dir.hpp"

#include "support/error_values.hpp"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <numeric>
#include <iterator>
#include <memory>
#include <thread>
#include <unistd.h>

namespace pelter {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Runs deploy jobs against one development server and checks two things: the lines their events
// turn into, and the skins and files left on the server. deploy() does the first on a worker
// thread; the server_ helpers do the second, each over a new session of its own. The server lives
// as long as the suite, so skins outlast the test that made them and the tests keep to skin names
// of their own. Later tests pass hooks to run_deploy, to hand it a tree already walked or to
// receive digests, and one goes through the window's application state instead.
class DeployJob : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = std::make_unique<test::DevServer>(test::DevServer::start()); }
    static void TearDownTestSuite() { server_.reset(); }

    // Jobs that only create a skin or clear a cache leave source_dir empty. Needs the running
    // server, as host, port and login are read from it.
    static JobRequest settings(std::string skin, std::string source_dir = {}) {
        return JobRequest{
            .skin_name = std::move(skin),
            .source_dir = std::move(source_dir),
            .server = server_->host(),
            .user = server_->user(),
            .password = server_->password(),
            .port = server_->port(),
        };
    }

    // Runs the job on a worker thread and returns its events as they arrived.
    static Lines deploy(JobRequest settings, DeployKind kind) {
        auto [sender, receiver] = make_channel<DeployEvent>();
        // The request is held by value in the closure, so it lives as long as the job that refers
        // to it. The sender moves in too, which lets receive_all see the end of the channel.
        std::thread worker([request = DeployRequest{std::move(settings), kind}, sender = std::move(sender)] {
            run_deploy(request, sender);
        });
        auto events = test::receive_all(receiver);
        worker.join();
        return test::describe(events);
    }

    static Session logged_in_session() {
        auto session = connect(server_->host(), server_->port());
        // Throws because a function returning a Session cannot use the ASSERT macros; the test
        // then fails with the error's text.
        if (!session) throw std::runtime_error(error_text(session.error()));
        if (auto ok = login(*session, server_->user(), server_->password()); !ok) {
            throw std::runtime_error(error_text(ok.error()));
        }
        return std::move(*session);
    }

    static std::vector<std::string> server_skins() {
        Session session = logged_in_session();
        return list_skins(session).value();
    }

    static std::vector<std::string> server_files(const std::string& skin) {
        Session session = logged_in_session();
        const std::vector<SkinFile> files = list_skin_files(session, skin).value();
        std::vector<std::string> names;
        for (const SkinFile& file : files) names.push_back(file.name);
        // Sorted, so the tests can write their expected lists in byte order whatever order the
        // server answers in.
        std::sort(names.begin(), names.end());
        return names;
    }

    static std::string server_file(const std::string& skin, const std::string& name) {
        Session session = logged_in_session();
        const Bytes bytes = read_skin_file(session, skin, name).value();
        return std::string(bytes.begin(), bytes.end());
    }

    // Null outside the suite's run: set before the first test and released after the last.
    static inline std::unique_ptr<test::DevServer> server_;
};

// An empty folder is a valid deploy: the skin is still created or updated and its cache cleared,
// with 0/0 files in the total.
TEST_F(DeployJob, EmptyFolderCreatesTheSkinThenUpdatesIt) {
    const test::TempDir source;
    const auto settings_ = settings("empty-skin", source.path().string());
    EXPECT_EQ(deploy(settings_, DeployKind::Full), (Lines{"Connecting", "LoggedIn", "ListingSkins", "CreatingSkin",
                                                          "ClearingCache", "Done 0/0 0 bytes 0 errors"}));
    // The same request again; the skin now exists, so the fourth event changes from CreatingSkin
    // to UpdatingSkin.
    EXPECT_EQ(deploy(settings_, DeployKind::Full), (Lines{"Connecting", "LoggedIn", "ListingSkins", "UpdatingSkin",
                                                          "ClearingCache", "Done 0/0 0 bytes 0 errors"}));
    EXPECT_TRUE(server_files("empty-skin").empty());
}

TEST_F(DeployJob, FolderWithANestedFile) {
    const test::TempDir source;
    const std::string index = "<html>hello</html>\n";
    const std::string css = std::string(512, 'c');
    source.write("index.html", index);
    source.write("css/site.css", css);

    const Lines events = deploy(settings("two-files", source.path().string()), DeployKind::Full);
    // Ten events: four steps up to CreatingSkin, two Uploading, two Stored, the cache clear and
    // Done. The slices below rely on this count.
    ASSERT_EQ(events.size(), 10u) << ::testing::PrintToString(events);
    EXPECT_EQ(Lines(events.begin(), events.begin() + 4),
              (Lines{"Connecting", "LoggedIn", "ListingSkins", "CreatingSkin"}));
    // The two files come in the order of the directory listing.
    Lines uploads(events.begin() + 4, events.begin() + 6);
    const Lines in_order = {"Uploading index.html 1/2", "Uploading css/site.css 2/2"};
    const Lines reversed = {"Uploading css/site.css 1/2", "Uploading index.html 2/2"};
    EXPECT_TRUE(uploads == in_order || uploads == reversed) << ::testing::PrintToString(uploads);
    // Both in flight at once, then their answers in the same order.
    const Lines stored(events.begin() + 6, events.begin() + 8);
    const std::string index_stored = "Stored index.html " + std::to_string(index.size());
    const std::string css_stored = "Stored css/site.css " + std::to_string(css.size());
    EXPECT_EQ(stored, uploads == in_order ? (Lines{index_stored, css_stored}) : (Lines{css_stored, index_stored}));
    EXPECT_EQ(events[8], "ClearingCache");
    // The total adds up both files: 19 + 512 = 531 bytes.
    EXPECT_EQ(events[9], "Done 2/2 " + std::to_string(index.size() + css.size()) + " bytes 0 errors");

    EXPECT_EQ(server_files("two-files"), (Lines{"css/site.css", "index.html"}));
    EXPECT_EQ(server_file("two-files", "index.html"), index);
    EXPECT_EQ(server_file("two-files", "css/site.css"), css);
}

TEST_F(DeployJob, SkinNamesCompareExactly) {
    const test::TempDir source;
    // Creates the lower-case skin first, without a source folder, so that the two full deploys
    // below have a name to match or to miss.
    ASSERT_EQ(deploy(settings("blue"), DeployKind::CreateSkin).back(), "Done 0/0 0 bytes 0 errors");

    Lines events = deploy(settings("blue", source.path().string()), DeployKind::Full);
    // Index 3 is the event after Connecting, LoggedIn and ListingSkins, where the job shows
    // whether it found the name.
    EXPECT_EQ(events.at(3), "UpdatingSkin");
    events = deploy(settings("Blue", source.path().string()), DeployKind::Full);
    EXPECT_EQ(events.at(3), "CreatingSkin");
    EXPECT_EQ(events.back(), "Done 0/0 0 bytes 0 errors");
    const Lines skins = server_skins();
    EXPECT_NE(std::find(skins.begin(), skins.end(), "Blue"), skins.end());
    EXPECT_NE(std::find(skins.begin(), skins.end(), "blue"), skins.end());
}

TEST_F(DeployJob, LinksBelowTheRootAreNeitherFollowedNorUploaded) {
    const test::TempDir dir;
    const fs::path source = dir.make_dir("source");
    dir.write("source/real.txt", "real");
    dir.write("source/sub/inner.txt", "inner");
    dir.write("outside/secret.txt", "secret");
    fs::create_symlink(dir.path() / "outside/secret.txt", source / "file-link.txt");
    fs::create_directory_symlink(dir.path() / "outside", source / "dir-link");
    // If this link were followed, inner.txt would be uploaded a second time under sub-link/.
    fs::create_directory_symlink(source / "sub", source / "sub-link");
    fs::create_symlink(source / "real.txt", source / "real-link.txt");
    // The target does not exist, yet it is reported as a link like the others and not as a file
    // that could not be read.
    fs::create_symlink("nowhere", source / "dangling");
    ::mkfifo((source / "fifo").c_str(), 0644);  // not a regular file either

    Lines events = deploy(settings("links", source.string()), DeployKind::Full);
    // Only real.txt (4 bytes) and sub/inner.txt (5 bytes) count. The skipped entries are neither
    // in the file total nor among the errors.
    EXPECT_EQ(events.back(), "Done 2/2 9 bytes 0 errors");
    EXPECT_EQ(server_files("links"), (Lines{"real.txt", "sub/inner.txt"}));
    // Each is told of, one line each, before anything is sent.
    Lines told;
    std::ranges::copy_if(events, std::back_inserter(told),
                         [](const std::string& line) { return line.starts_with("skipped"); });
    // Sorted because the order of a directory listing is not fixed.
    std::ranges::sort(told);
    EXPECT_EQ(told, (Lines{"skipped (not a regular file): fifo", "skipped (symbolic link): dangling",
                           "skipped (symbolic link): dir-link", "skipped (symbolic link): file-link.txt",
                           "skipped (symbolic link): real-link.txt", "skipped (symbolic link): sub-link"}));

    // A source folder that is itself a link is walked, with the same rule inside.
    const fs::path link = dir.path() / "source-link";
    fs::create_directory_symlink(source, link);
    events = deploy(settings("via-link", link.string()), DeployKind::Full);
    EXPECT_EQ(events.back(), "Done 2/2 9 bytes 0 errors");
    EXPECT_EQ(server_files("via-link"), (Lines{"real.txt", "sub/inner.txt"}));
}

TEST_F(DeployJob, BackslashesInNamesBecomeSlashes) {
    const test::TempDir source;
    // On POSIX a backslash is an ordinary character in a file name, so this is one file in the
    // root and not a folder with a file in it.
    source.write("a\\b.txt", "ab");
    const Lines events = deploy(settings("backslash", source.path().string()), DeployKind::Full);
    EXPECT_EQ(events.at(4), "Uploading a/b.txt 1/1");
    EXPECT_EQ(events.back(), "Done 1/1 2 bytes 0 errors");
    EXPECT_EQ(server_files("backslash"), Lines{"a/b.txt"});
}

TEST_F(DeployJob, FilesOfOneUploadNameAreNoneOfThemUploaded) {
    const test::TempDir source;
    // Two different files on disk, but the second's backslash becomes a slash, so both would be
    // stored as a/b.css.
    source.write("a/b.css", "folder");
    source.write("a\\b.css", "backslash");
    // The bytes E9 and E8 are not valid UTF-8 here. Each is replaced by U+FFFD (EF BF BD), which
    // makes the two upload names equal.
    source.write("caf\xe9.txt", "latin-1");
    source.write("caf\xe8.txt", "also latin-1");
    source.write("ok.txt", "fine");
    const Lines events = deploy(settings("collisions", source.path().string()), DeployKind::Full);
    Lines failures;
    for (const std::string& event : events)
        if (event.starts_with("FileFailed ")) failures.push_back(event);
    std::sort(failures.begin(), failures.end());
    // Each message names the other file as it is on disk. It adds its own disk name where that
    // differs from the upload name: a\b.css needs this, a/b.css does not. Bytes that are not UTF-8
    // are written as escapes such as \xe8.
    EXPECT_EQ(failures,
              (Lines{"FileFailed a/b.css: name collides with a/b.css (this file: a\\b.css)",
                     "FileFailed a/b.css: name collides with a\\b.css",
                     "FileFailed caf\xEF\xBF\xBD.txt: name collides with caf\\xe8.txt (this file: caf\\xe9.txt)",
                     "FileFailed caf\xEF\xBF\xBD.txt: name collides with caf\\xe9.txt (this file: caf\\xe8.txt)"}));
    EXPECT_EQ(events.end()[-2], "ClearingCache");
    // All five files count in the total. Four fail for their names, which leaves ok.txt with its 4
    // bytes.
    EXPECT_EQ(events.back(), "Done 1/5 4 bytes 4 errors");
    EXPECT_EQ(server_files("collisions"), Lines{"ok.txt"});
}

TEST_F(DeployJob, AFileTooLargeToHoldFailsAloneAndTheLoopGoesOn) {
    const test::TempDir source;
    const fs::path huge = source.write("huge.bin", "");
    ASSERT_EQ(::truncate(huge.c_str(), 100'000'000'000), 0);  // sparse: no disk is used
    source.write("ok.txt", "fine");
    const Lines events = deploy(settings("huge-file", source.path().string()), DeployKind::Full);
    EXPECT_NE(std::find(events.begin(), events.end(), "FileFailed huge.bin: read: file too large: 100000000000 bytes"),
              events.end())
        << ::testing::PrintToString(events);
    // The failed file counts in the total of 2 and as an error, but adds nothing to the bytes.
    EXPECT_EQ(events.back(), "Done 1/2 4 bytes 1 errors");
    EXPECT_EQ(server_files("huge-file"), Lines{"ok.txt"});
}

TEST_F(DeployJob, AFileTheServerRefusesFailsAloneAndTheLoopGoesOn) {
    const test::TempDir source;
    source.write("..\\escape.txt", "x");  // sent as "../escape.txt"
    source.write("ok.txt", "fine");
    const Lines events = deploy(settings("refused-file", source.path().string()), DeployKind::Full);
    // Only the start of the line is matched, since what follows is the server's own wording.
    const auto failed = std::find_if(events.begin(), events.end(), [](const std::string& e) {
        return e.starts_with("FileFailed ../escape.txt: server error: ");
    });
    EXPECT_NE(failed, events.end()) << ::testing::PrintToString(events);
    EXPECT_EQ(events.end()[-2], "ClearingCache");
    // The refusal costs one file only: ok.txt is stored and the cache is cleared as usual.
    EXPECT_EQ(events.back(), "Done 1/2 4 bytes 1 errors");
    EXPECT_EQ(server_files("refused-file"), Lines{"ok.txt"});
}

TEST_F(DeployJob, CreateSkinOfAnExistingNameIsRefused) {
    // This kind neither lists the skins nor walks a folder, so an existing name comes to light
    // only when the server refuses it.
    EXPECT_EQ(deploy(settings("twice"), DeployKind::CreateSkin),
              (Lines{"Connecting", "LoggedIn", "CreatingSkin", "Done 0/0 0 bytes 0 errors"}));
    const Lines events = deploy(settings("twice"), DeployKind::CreateSkin);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(Lines(events.begin(), events.begin() + 3), (Lines{"Connecting", "LoggedIn", "CreatingSkin"}));
    EXPECT_TRUE(events[3].starts_with("Failed server error: ")) << events[3];
}

TEST_F(DeployJob, ClearCache) {
    ASSERT_EQ(deploy(settings("cached"), DeployKind::CreateSkin).back(), "Done 0/0 0 bytes 0 errors");
    // The source folder is given but plays no part: no walk and no upload appears between the
    // login and the cache clear.
    EXPECT_EQ(deploy(settings("cached", "/not/looked/at"), DeployKind::ClearCache),
              (Lines{"Connecting", "LoggedIn", "ClearingCache", "Done 0/0 0 bytes 0 errors"}));
    // Still four events: ClearingCache is announced before the server is asked, and Failed takes
    // the place of Done.
    const Lines events = deploy(settings("no-such-skin"), DeployKind::ClearCache);
    EXPECT_EQ(events.size(), 4u);
    EXPECT_TRUE(events.back().starts_with("Failed server error: ")) << events.back();
}

TEST_F(DeployJob, ConnectAndLoginFailuresEndTheJob) {
    // The skin name does not matter here, as both jobs end before any skin is touched.
    JobRequest wrong = settings("x");
    wrong.password = "not-the-password";
    Lines events = deploy(wrong, DeployKind::Full);
    // Two events, with no LoggedIn between them: a refused login ends the job at once.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "Connecting");
    EXPECT_EQ(events[1], "Failed login refused: wrong user or password");

    // Held until the deploy is over, because the expected text contains its port.
    const test::RefusingPort refusing;
    JobRequest nowhere = settings("x");
    nowhere.port = refusing.port();
    EXPECT_EQ(
        deploy(nowhere, DeployKind::CreateSkin),
        (Lines{"Connecting", "Failed connect 127.0.0.1:" + refusing.text() + ": " + os_error_text(ECONNREFUSED)}));
}

TEST_F(DeployJob, AMissingSourceFolderFailsTheWalkBeforeAnythingIsSent) {
    const test::TempDir dir;
    const Lines events = deploy(settings("walk-fails", (dir.path() / "gone").string()), DeployKind::Full);
    // The walk comes after the login but before the skins are listed, so its failure is the third
    // and last event.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1], "LoggedIn");
    EXPECT_EQ(events[2], "Failed walk: " + (dir.path() / "gone").string() + ": " + os_error_text(ENOENT));
    const Lines skins = server_skins();
    // The server must not have gained an empty skin from a deploy that had nothing to send.
    EXPECT_EQ(std::find(skins.begin(), skins.end(), "walk-fails"), skins.end());
}

// The window's deploy, started as its button starts it: the source folder's
// `.pelterignore` and the built-in list apply, with no options to give.
TEST_F(DeployJob, TheWindowsDeployLeavesJunkHome) {
    const test::TempDir dir;
    // Two files are meant to arrive. The others are caught by the built-in list, except drafts/,
    // which only the .pelterignore below names.
    for (const char* file : {"index.html", "css/site.css", ".git/config", ".git/HEAD", ".env", ".env.production",
                             "css/.site.css.swp", "drafts/old.html"})
        dir.write(file, "x");
    dir.write(".pelterignore", "drafts/\n");
    PelterApp app;
    app.skin_name = "window-excludes";
    app.source_dir = dir.path().string();
    app.server = server_->host();
    // The window's state holds the port as text, as it would come from an input field.
    app.port = std::to_string(server_->port());
    app.user = server_->user();
    app.password = server_->password();
    start_deploy_job(app, DeployKind::Full);
    // Starting the job has to leave a receiver in the state; without it there would be nothing to
    // drain below.
    ASSERT_TRUE(app.deploy_rx);
    // The test stands in for the window here: it applies each event to the state, which builds the
    // log and the status checked below.
    for (DeployEvent& event : test::receive_all(*app.deploy_rx)) apply_deploy_event(app, std::move(event));

    EXPECT_EQ(server_files("window-excludes"), (Lines{"css/site.css", "index.html"}));
    // The four files are .env, .env.production, css/.site.css.swp and .pelterignore itself; the
    // two folders are .git and drafts, counted as one each whatever they hold. Single uploads
    // leave no line in the log.
    EXPECT_EQ(app.log, (Lines{"Connecting...", "Logged in",
                              "Excluded 4 files and 2 folders (.pelterignore and the built-in list)",
                              "Listing skins...", "Creating skin 'window-excludes'...", "Clearing cache...",
                              "Done. 2/2 files uploaded (2 bytes), 0 errors"}));
    EXPECT_EQ(app.status, "success");
}

// Several servers' deploys of one folder share one walk: the job uploads the
// tree it is given and does not walk the folder again.
TEST_F(DeployJob, AWalkedTreeIsDeployedWithoutWalkingTheFolderAgain) {
    const test::TempDir dir;
    const fs::path source = dir.make_dir("source");
    dir.write("source/index.html", "walked");
    // The walk finishes before later.html is written, so the tree holds index.html alone.
    auto tree = walk_source_tree(source.string(), ExcludeOptions{});
    ASSERT_TRUE(tree) << tree.error();
    dir.write("source/later.html", "not walked");  // a second walk would find it

    DeployHooks hooks;
    // The hook holds the tree by shared pointer, so several deploys can use it without a copy
    // each.
    hooks.walked = std::make_shared<FolderWalk>(std::move(*tree));
    const Lines events = test::describe(test::events_of<DeployEvent>([&](const EventSink<DeployEvent>& sink) {
        run_deploy({settings("walked-once", source.string()), DeployKind::Full, hooks}, sink);
    }));
    // One file of 6 bytes, the length of "walked"; a second walk would make it 2/2.
    EXPECT_EQ(events.back(), "Done 1/1 6 bytes 0 errors") << ::testing::PrintToString(events);
    EXPECT_EQ(server_files("walked-once"), (Lines{"index.html"}));
}

// `source` as walked while its folder "gone" vanishes: removed just before
// the walk would open it. Null when the walk fails.
std::shared_ptr<FolderWalk> walked_without_gone(const fs::path& source) {
    WalkHooks removing;
    removing.before_opening = [](const fs::path& path) {
        // Removes the folder when the walk is about to enter it: its parent's listing has already
        // named it, so the walk knows of it but can no longer open it.
        if (path.filename() == "gone") fs::remove_all(path);
    };
    auto tree = walk_source_tree(source.string(), ExcludeOptions{}, removing);
    if (!tree) return nullptr;
    return std::make_shared<FolderWalk>(std::move(*tree));
}

// A folder that vanished while the folder was walked: the rest is deployed,
// the vanished one is told of and counts as an error.
TEST_F(DeployJob, WhatVanishedDuringTheWalkIsAnErrorAndTheRestIsDeployed) {
    const test::TempDir dir;
    const fs::path source = dir.make_dir("source");
    dir.write("source/index.html", "kept");
    dir.write("source/gone/a.css", "gone");
    dir.write("source/gone/b.css", "gone");
    DeployHooks hooks;
    // The removal really happens on disk during this call, so the deploy gets a tree that already
    // records the loss.
    hooks.walked = walked_without_gone(source);
    ASSERT_TRUE(hooks.walked);
    const Lines events = test::describe(test::events_of<DeployEvent>([&](const EventSink<DeployEvent>& sink) {
        run_deploy({settings("vanished", source.string()), DeployKind::Full, hooks}, sink);
    }));
    // The trailing slash marks a folder. It is reported once, although it held two files, since
    // the walk never saw inside it.
    EXPECT_NE(std::ranges::find(events, "vanished: gone/"), events.end()) << ::testing::PrintToString(events);
    // The vanished folder adds one error but does not enter the file total, which stays at 1/1.
    EXPECT_EQ(events.back(), "Done 1/1 4 bytes 1 errors") << ::testing::PrintToString(events);
    EXPECT_EQ(server_files("vanished"), (Lines{"index.html"}));
}

// A stop counts every file it left unsent, whatever else went wrong: what
// vanished during the walk is an error of the deploy, not a file sent.
TEST_F(DeployJob, AStopCountsEveryFileNotSentBesideWhatVanishedDuringTheWalk) {
    const test::TempDir dir;
    const fs::path source = dir.make_dir("source");
    dir.write("source/a.html", "a");
    dir.write("source/b.html", "b");
    dir.write("source/gone/c.css", "gone");
    DeployHooks hooks;
    hooks.walked = walked_without_gone(source);
    ASSERT_TRUE(hooks.walked);
    // Declared outside the lambda, because both the sink that requests the stop and the token
    // given to the job use it.
    std::stop_source stop;
    const Lines events = test::describe(test::events_of<DeployEvent>([&](const EventSink<DeployEvent>& sink) {
        // The stop comes as the first file starts: nothing is sent.
        const EventSink<DeployEvent> stopping([&](DeployEvent event) {
            // The stop is requested before the event is passed on, and the event still reaches the
            // list.
            if (std::holds_alternative<DeployEvent::Uploading>(event.value)) stop.request_stop();
            (void)sink.send(std::move(event));
        });
        run_deploy({settings("stopped-vanished", source.string()), DeployKind::Full, hooks}, stopping,
                   stop.get_token());
    }));
    // The total of 2 is a.html and b.html, both not sent. The folder that vanished is the 1 error
    // and is not added to the unsent files.
    EXPECT_EQ(events.back(), "Stopped after Done 0/2 0 bytes 1 errors, 0 unconfirmed 2 not sent")
        << ::testing::PrintToString(events);
}

}  // namespace
// --delete: the server files the folder lacks are planned before the first
// store and removed through the transfer window once every store is in, a
// few requests in flight at once, before the cache clear; none is removed
// after a failed store.
TEST_F(DeployJob, WithDeleteTheServerOnlyFilesGoAfterTheStoresThroughTheWindow) {
    {
        // The skin is filled through the library directly, in a scope of its own, so this session
        // object is gone before the deploy starts.
        Session session = logged_in_session();
        ASSERT_TRUE(create_skin(session, "mirror"));
        // Each file's content is its own name, so index.html starts out with 10 bytes that differ
        // from the local ones.
        for (const char* name : {"index.html", "a.css", "b.css", "c.css", "d/e.css", "keep.log"})
            ASSERT_TRUE(store_skin_file(session, "mirror", name, Bytes(name, name + std::strlen(name))));
    }
    const test::TempDir source;
    source.write("index.html", "<p>new</p>");
    // keep.log matches this pattern. The folder lacks it, yet it has to stay on the server,
    // because an excluded name is not removed.
    source.write(".pelterignore", "*.log\n");
    JobRequest job = settings("mirror", source.path().string());
    job.delete_server_only = true;
    // Exactly the number of files to be removed, so the limit is reached but not passed.
    job.max_delete = 4;
    // Fewer requests than the four removals, so the window has to be filled more than once.
    job.in_flight.requests = 2;
    const Lines events = deploy(job, DeployKind::Full);
    // A line that is absent gives events.size(), which is larger than any real position, so a
    // missing line on the left of the comparisons below makes them fail.
    const auto at = [&](const std::string& line) { return std::ranges::find(events, line) - events.begin(); };
    // Four of the server's six files are to go: index.html is in the folder and keep.log is
    // excluded.
    ASSERT_LT(at("RemovalPlanned 4/6"), at("Uploading index.html 1/1")) << ::testing::PrintToString(events);
    ASSERT_LT(at("Stored index.html 10"), at("Removed a.css")) << ::testing::PrintToString(events);
    Lines removed;
    for (const std::string& line : events)
        if (line.starts_with("Removed ")) removed.push_back(line);
    // The checks fix that the removals come after the store and before the cache clear, not their
    // order among themselves.
    std::ranges::sort(removed);
    EXPECT_EQ(removed, (Lines{"Removed a.css", "Removed b.css", "Removed c.css", "Removed d/e.css"}));
    EXPECT_LT(at("RemovalDone 4 removed 0 failed"), at("ClearingCache"));
    EXPECT_EQ(events.back(), "Done 1/1 10 bytes 0 errors") << ::testing::PrintToString(events);
    EXPECT_EQ(server_files("mirror"), (Lines{"index.html", "keep.log"}));
}

}  // namespace pelter

namespace pelter {
namespace {

// Bytes that differ at every offset of a piece, so that a piece sent twice
// or out of its place shows.
std::string pattern_of(std::size_t size) {
    std::string text(size, '\0');
    // 7919 is odd, so the first term alone would run through all 256 values and then repeat. A
    // piece of 3072 bytes is 12 such rounds, so all pieces would be alike. The term i / 251 breaks
    // this: offset 0 gives 0, while offset 3072 gives 0 + 12 = 12.
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 7919 + i / 251) & 0xFF);
    return text;
}

TEST_F(DeployJob, BigFilesGoAPieceAtATimeAndArriveWhole) {
    // A multiple of 3, so a full piece encodes to Base64 without padding: 3072 bytes become 4096
    // characters.
    constexpr std::size_t PIECE = 3 * 1024;
    const test::TempDir source;
    // Sizes that are not whole pieces, nor whole Base64 quanta, and ones that are.
    const std::vector<std::size_t> sizes{PIECE + 1, 5 * PIECE + 2, 7 * PIECE, 3 * 1024 * 1024 + 1};
    std::vector<std::string> names;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        names.push_back("big-" + std::to_string(sizes[i]) + ".bin");
        source.write(names.back(), pattern_of(sizes[i]));
    }
    JobRequest job = settings("streamed", source.path().string());
    job.store_piece_bytes = PIECE;
    // Filled by the hook while the job runs and read only after the join, so it needs no lock.
    std::map<std::string, std::string> digests;
    DeployHooks hooks;
    hooks.confirmed = [&](const UploadItem& item, std::uint64_t, const std::string& sha256) {
        digests[item.name] = sha256;
    };
    auto [sender, receiver] = make_channel<DeployEvent>();
    // The closure refers to job and hooks on this stack, so the worker has to be joined before
    // they go out of scope.
    std::thread worker([&, sender = std::move(sender)] { run_deploy({job, DeployKind::Full, hooks}, sender); });
    const Lines events = test::describe(test::receive_all(receiver));
    worker.join();
    // All four files count, with 3073 + 15362 + 21504 + 3145729 = 3185668 bytes. Encoded lengths
    // would give a larger sum.
    EXPECT_EQ(events.back(), "Done " + std::to_string(sizes.size()) + "/" + std::to_string(sizes.size()) + " " +
                                 std::to_string(std::accumulate(sizes.begin(), sizes.end(), std::size_t{0})) +
                                 " bytes 0 errors")
        << ::testing::PrintToString(events);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const std::string content = pattern_of(sizes[i]);
        // EXPECT_TRUE with == keeps a mismatch from printing two strings of up to three megabytes.
        EXPECT_TRUE(server_file("streamed", names[i]) == content);
        // The digest for the record is taken while the file is read for sending.
        EXPECT_EQ(digests[names[i]],
                  sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())));
    }
}

TEST_F(DeployJob, ABigFileThatChangesWhileSentFailsAloneAndIsNotStored) {
    constexpr std::size_t PIECE = 3 * 1024;
    const test::TempDir source;
    // Big enough that its sending is told midway (every SENDING_EVENT_BYTES).
    const fs::path growing = source.write("a-growing.bin", pattern_of(SENDING_EVENT_BYTES));
    // A second, small file, there to show that the job carries on after the first one fails.
    source.write("b-after.txt", "next");
    JobRequest job = settings("changed-midway", source.path().string());
    job.store_piece_bytes = PIECE;
    auto [sender, receiver] = make_channel<DeployEvent>();
    // Grows the file once its first pieces are out.
    bool grown = false;
    // The sink is built inside the worker and sits between the job and the channel, so it can act
    // on an event before the job goes on reading the file.
    std::thread worker([&, sender = std::move(sender)] {
        const EventSink<DeployEvent> sink(EventSink<DeployEvent>::Deliver([&](DeployEvent event) {
            // The flag limits the change to one append, however many Sending events follow. If no
            // such event came, the file would stay as it was and the check of grown below would
            // fail.
            if (std::holds_alternative<DeployEvent::Sending>(event.value) && !grown) {
                // The stream is a temporary that closes at the end of this statement, so the four
                // extra bytes are written out before the event is passed on.
                std::ofstream(growing, std::ios::binary | std::ios::app) << "more";
                grown = true;
            }
            (void)sender.send(std::move(event));
        }));
        run_deploy({job, DeployKind::Full, {}}, sink);
    });
    const Lines events = test::describe(test::receive_all(receiver));
    worker.join();
    // Written by the worker and read only after the join, so a plain bool is enough.
    EXPECT_TRUE(grown);
    EXPECT_NE(std::find(events.begin(), events.end(), "FileFailed a-growing.bin: read: file changed while being read"),
              events.end())
        << ::testing::PrintToString(events);
    // Only the 4 bytes of b-after.txt count; the pieces already sent of the other file do not.
    EXPECT_EQ(events.back(), "Done 1/2 4 bytes 1 errors") << ::testing::PrintToString(events);
    // The file that failed must leave nothing behind on the server, not even a shortened copy.
    EXPECT_EQ(server_files("changed-midway"), Lines{"b-after.txt"});
}

}  // namespace
}  // namespace pelter
