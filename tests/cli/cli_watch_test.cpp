// pelter watch against a real development server, on a terminal of its own,
// with real inotify: each kind of save an editor makes reaches the server
// and, after the batch's cache clear, the HTTP preview; what the rules
// exclude, what is removed and what cannot be read are handled; a server
// stopped and started again, and changes lost to the kernel's queue, lose
// nothing; Ctrl-C ends it with status 130, and in the middle of a batch
// leaves its cache alone and tells which of its files were stored. Folders
// past the kernel's limit of watches are told with the limit and how to
// raise it, and the folder itself going ends the watch with status 1.
#include "support/file_tree.hpp"
#include "pelter_against.hpp"

#include <httplib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace pelter::test {
namespace {

// The batches' JSON objects seen on the terminal so far, one a line.
std::vector<std::string> batches_in(const std::string& seen) {
    std::vector<std::string> batches;
    for (std::size_t at = seen.find("{\"files\":"); at != std::string::npos; at = seen.find("{\"files\":", at + 1))
        batches.push_back(seen.substr(at, seen.find('\n', at) - at));
    return batches;
}

class PelterWatch : public ::testing::Test {
protected:
    void SetUp() override { start_server({}); }

    void start_server(std::vector<std::string> extra_args) {
        DevServerOptions options;
        options.http = true;
        options.extra_args = std::move(extra_args);
        server_.emplace(DevServer::start(options));
        dir_ = fs::temp_directory_path() / ("pelter-watch-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(source());
        fs::create_directories(state());
        // The watch may run as nobody (see start_watch); its record must be writable then.
        fs::permissions(dir_, fs::perms::all);
        fs::permissions(state(), fs::perms::all);
    }
    void TearDown() override {
        watch_.reset();
        server_.reset();
        fs::remove_all(dir_);
    }

    fs::path source() const { return dir_ / "source"; }
    fs::path state() const { return dir_ / "state"; }
    fs::path on_server(const std::string& name) const { return server_->data_dir() / "skins" / "live" / name; }

    std::vector<std::string> watch_arguments() const {
        return {"--server",   server_->host(),
                "--port",     std::to_string(server_->port()),
                "--user",     server_->user(),
                "--json",     "watch",
                "--debounce", "40",
                "live",       source().string()};
    }
    Environment watch_environment() const {
        return {{"QVS_PASSWORD", server_->password()}, {"XDG_STATE_HOME", state().string()}};
    }
    void start_watch(bool as_nobody = false) {
        watch_.emplace(start_on_terminal(watch_arguments(), watch_environment(), as_nobody));
        ASSERT_TRUE(wait_for_output(*watch_, "Watching", 15s)) << watch_->seen;
    }

    void write(const std::string& name, const std::string& content) { write_tree(source(), {{name, content}}); }

    // Reads the terminal until `done` holds, for at most `limit`.
    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            wait_for_output(*watch_, "\x01(never)", 20ms);
        }
        return true;
    }
    bool server_has(const std::string& name, const std::string& content) {
        return wait_until([&] { return fs::exists(on_server(name)) && read_file(on_server(name)) == content; });
    }
    bool batches_reach(std::size_t count) {
        return wait_until([&] { return batches_in(watch_->seen).size() >= count; });
    }

    std::string preview(const std::string& name) {
        httplib::Client client(server_->host(), server_->http_port());
        auto response = client.Get("/live/" + name);
        return response ? response->body : std::string("(no answer)");
    }

    std::optional<DevServer> server_;
    std::optional<TerminalProcess> watch_;
    fs::path dir_;
};

TEST_F(PelterWatch, AnEditShowsInThePreviewAfterItsBatch) {
    write("index.html", "first look");
    start_watch();
    ASSERT_TRUE(server_has("index.html", "first look"));  // the deploy of what changed at the start
    EXPECT_EQ(preview("index.html"), "first look");       // now in the preview's cache

    write("index.html", "second look");
    ASSERT_TRUE(batches_reach(1)) << watch_->seen;
    const std::string batch = batches_in(watch_->seen).front();
    EXPECT_NE(batch.find("\"files\":[\"index.html\"],\"bytes\":11,"), std::string::npos) << batch;
    EXPECT_NE(batch.find("\"cache_cleared\":true"), std::string::npos) << batch;
    EXPECT_EQ(preview("index.html"), "second look");
}

TEST_F(PelterWatch, EditorSavesArriveAndWhatTheRulesExcludeDoesNot) {
    write("index.html", "v1");
    start_watch();
    ASSERT_TRUE(server_has("index.html", "v1"));

    // Write-then-rename, with the editor's swap and backup files beside it.
    write(".index.html.swp", "swap");
    write("index.html~", "backup");
    write(".index.html.tmp-4711", "v2");
    fs::rename(source() / ".index.html.tmp-4711", source() / "index.html");
    ASSERT_TRUE(server_has("index.html", "v2")) << watch_->seen;
    // A new folder with files written as soon as it is there.
    fs::create_directories(source() / "img" / "icons");
    write("img/icons/a.svg", "<svg/>");
    write("img/b.png", "png");
    ASSERT_TRUE(server_has("img/icons/a.svg", "<svg/>")) << watch_->seen;
    ASSERT_TRUE(server_has("img/b.png", "png")) << watch_->seen;

    for (const char* left_home : {".index.html.swp", "index.html~", ".index.html.tmp-4711"}) {
        EXPECT_FALSE(fs::exists(on_server(left_home))) << left_home;
        EXPECT_EQ(watch_->seen.find(left_home), std::string::npos) << left_home << " in\n" << watch_->seen;
    }
}

TEST_F(PelterWatch, AThousandQuickEditsMakeFewBatchesAndTheLastContentWins) {
    write("app.js", "let edit = -1;");
    start_watch();
    ASSERT_TRUE(server_has("app.js", "let edit = -1;"));
    // A busy machine can hold this loop up for longer than the debounce time,
    // and each such pause may rightly end a batch: the pauses are counted.
    // Half the debounce time counts, for the two clocks' differences.
    constexpr auto pause = std::chrono::milliseconds(20);
    std::size_t pauses = 0;
    auto last_write = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) {
        write("app.js", "let edit = " + std::to_string(i) + ";");
        const auto now = std::chrono::steady_clock::now();
        if (now - last_write >= pause) ++pauses;
        last_write = now;
    }
    ASSERT_TRUE(server_has("app.js", "let edit = 999;")) << watch_->seen;
    // The batch that stores the last content follows it: the count is settled once that batch is seen.
    ASSERT_TRUE(
        wait_until([&] { return watch_->seen.find("\"files\":[\"app.js\"],\"bytes\":15,") != std::string::npos; }));
    // One batch for the loop's end and one for each pause, not one per edit.
    EXPECT_LE(batches_in(watch_->seen).size(), pauses + 2) << pauses << " pauses\n" << watch_->seen;
    EXPECT_EQ(preview("app.js"), "let edit = 999;");
}

TEST_F(PelterWatch, ADeletedFileIsReportedAndStaysOnTheServer) {
    write("old.css", "p{}");
    write("keep.css", "a{}");
    start_watch();
    ASSERT_TRUE(server_has("old.css", "p{}"));
    fs::remove(source() / "old.css");
    ASSERT_TRUE(wait_for_output(*watch_, "old.css: removed locally; still on the server (watch --delete removes it)"))
        << watch_->seen;
    EXPECT_EQ(read_file(on_server("old.css")), "p{}");
    EXPECT_TRUE(batches_in(watch_->seen).empty()) << watch_->seen;  // nothing to upload, no cache clear
}

// A batch one of whose stores failed removes nothing; its removals go with
// the next batch whose stores all succeed.
TEST_F(PelterWatch, WithDeleteADeletedFileIsRemovedFromTheServer) {
    start_server({"--fault", "refuse-file:bad.css"});
    write("old.css", "p{}");
    write("keep.css", "a{}");
    std::vector<std::string> args = watch_arguments();
    args.insert(args.end() - 2, "--delete");
    watch_.emplace(start_on_terminal(args, watch_environment(), false));
    ASSERT_TRUE(wait_for_output(*watch_, "Watching", 15s)) << watch_->seen;
    ASSERT_TRUE(server_has("old.css", "p{}"));
    fs::remove(source() / "old.css");
    ASSERT_TRUE(wait_until([&] { return !fs::exists(on_server("old.css")); })) << watch_->seen;
    ASSERT_TRUE(batches_reach(1)) << watch_->seen;
    EXPECT_NE(batches_in(watch_->seen)[0].find("{\"files\":[],\"removed\":[\"old.css\"],"), std::string::npos)
        << watch_->seen;
    EXPECT_EQ(watch_->seen.find("removed locally"), std::string::npos) << watch_->seen;
    EXPECT_EQ(read_file(on_server("keep.css")), "a{}");

    write("bad.css", "refused");
    fs::remove(source() / "keep.css");
    ASSERT_TRUE(wait_until([&] {
        return watch_->seen.find("\"name\":\"keep.css\",\"error\":\"not removed, as a store of this batch failed") !=
               std::string::npos;
    })) << watch_->seen;
    EXPECT_EQ(read_file(on_server("keep.css")), "a{}");
    fs::remove(source() / "bad.css");
    ASSERT_TRUE(wait_until([&] { return !fs::exists(on_server("keep.css")); })) << watch_->seen;
}

TEST_F(PelterWatch, AnUnreadableFileIsReportedAndGoesWithTheNextBatch) {
    start_watch(/*as_nobody=*/true);
    write("secret.html", "hidden");
    ::chmod((source() / "secret.html").c_str(), 0);
    write("open.html", "open");
    ASSERT_TRUE(batches_reach(1)) << watch_->seen;
    ASSERT_TRUE(wait_until([&] {
        return watch_->seen.find("\"name\":\"secret.html\",\"error\":\"read: ") != std::string::npos;
    })) << watch_->seen;
    EXPECT_FALSE(fs::exists(on_server("secret.html")));

    // Made readable (an attribute change), and with another save beside it.
    ::chmod((source() / "secret.html").c_str(), 0644);
    write("other.html", "other");
    ASSERT_TRUE(server_has("secret.html", "hidden")) << watch_->seen;
    ASSERT_TRUE(server_has("other.html", "other"));
}

TEST_F(PelterWatch, AServerStoppedAndStartedAgainLosesNothing) {
    write("index.html", "before");
    start_watch();
    ASSERT_TRUE(server_has("index.html", "before"));

    server_->stop();
    write("index.html", "while away");
    write("new.css", "added while away");
    ASSERT_TRUE(wait_for_output(*watch_, "Connection lost", 10s)) << watch_->seen;
    server_->restart();
    ASSERT_TRUE(wait_for_output(*watch_, "Reconnected", 15s)) << watch_->seen;
    EXPECT_TRUE(server_has("index.html", "while away")) << watch_->seen;
    EXPECT_TRUE(server_has("new.css", "added while away")) << watch_->seen;
    EXPECT_EQ(preview("index.html"), "while away");

    // And the watch goes on on the new connection.
    write("index.html", "after");
    EXPECT_TRUE(server_has("index.html", "after")) << watch_->seen;
}

// The last line on the terminal, without the line end and without the
// "^C" that the terminal itself echoes for the interrupt (which the kernel
// may echo after the program has already answered it).
std::string last_line(const std::string& seen) {
    std::string text = seen;
    for (std::size_t at = text.find("^C"); at != std::string::npos; at = text.find("^C")) text.erase(at, 2);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text.substr(text.find_last_of('\n') + 1);
}

TEST_F(PelterWatch, CtrlCEndsTheWatchWithStatus130) {
    write("index.html", "v1");
    start_watch();
    send_input(*watch_, "\x03");  // the terminal's interrupt character
    EXPECT_EQ(finish(*watch_), 128 + SIGINT) << watch_->seen;
    EXPECT_EQ(last_line(watch_->seen), "Watch stopped") << watch_->seen;
    EXPECT_EQ(watch_->seen.find("error:"), std::string::npos) << watch_->seen;
}

TEST_F(PelterWatch, CtrlCDuringABatchTellsWhatWasStoredAndLeavesTheCacheAlone) {
    server_.reset();
    start_server({"--fault", "slow-replies:300"});
    start_watch();
    // One batch of 30 saves, whose stores the server carries out 300 ms apart.
    Tree saves;
    for (int i = 0; i < 30; ++i) saves["b" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".css"] = "in flight";
    write_tree(source(), saves);
    ASSERT_TRUE(wait_until([&] { return server_->log_text().find(".css") != std::string::npos; }))
        << server_->log_text();
    send_input(*watch_, "\x03");
    EXPECT_EQ(finish(*watch_), 128 + SIGINT) << watch_->seen;
    const auto batches = batches_in(watch_->seen);
    ASSERT_FALSE(batches.empty()) << watch_->seen;
    const std::string& stopped = batches.back();
    // Some of its files were stored, not all: the stop did not wait for the rest.
    const std::string files = stopped.substr(0, stopped.find(']'));
    const auto stored = std::ranges::count(files, ',') + 1;
    EXPECT_NE(files.find(".css\""), std::string::npos) << stopped;
    EXPECT_LT(stored, 30) << stopped;
    EXPECT_NE(stopped.find("\"cache_cleared\":false,\"unconfirmed\":"), std::string::npos) << stopped;
    EXPECT_NE(stopped.find("\"error\":\"stopped before the cache was cleared\""), std::string::npos) << stopped;
    EXPECT_EQ(last_line(watch_->seen), "Watch stopped") << watch_->seen;
}

// The kernel's limit of queued changes per watch, from /proc.
long queued_event_limit() {
    std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
    long events = 0;
    limit >> events;
    return events;
}

TEST_F(PelterWatch, ChangesLostToTheKernelsQueueAreCaughtUpWithTheWholeTree) {
    const long limit = queued_event_limit();
    if (limit <= 0 || limit > 100'000) GTEST_SKIP() << "a queue of " << limit << " changes is too long to fill";
    write("index.html", "v1");
    start_watch();
    // While the watch is stopped, each new file queues three changes (created,
    // written, closed): enough of them run the queue over.
    ASSERT_EQ(::kill(watch_->pid, SIGSTOP), 0);
    const long files = limit / 3 + 500;
    Tree tree;
    for (long i = 0; i < files; ++i) tree["f" + std::to_string(i) + ".txt"] = std::to_string(i);
    write_tree(source(), tree);
    ASSERT_EQ(::kill(watch_->pid, SIGCONT), 0);
    ASSERT_TRUE(wait_for_output(*watch_, "Changes came faster than they could be followed; catching up", 15s))
        << watch_->seen.substr(0, 2000);
    const std::string last = "f" + std::to_string(files - 1) + ".txt";
    EXPECT_TRUE(wait_until(
        [&] {
            return fs::exists(server_->data_dir() / "skins" / "live" / last) &&
                   watch_->seen.find("Done. " + std::to_string(files) + "/" + std::to_string(files)) !=
                       std::string::npos;
        },
        20s))
        << watch_->seen.substr(watch_->seen.size() > 2000 ? watch_->seen.size() - 2000 : 0);
}

TEST_F(PelterWatch, ARecordThatCannotBeKeptIsAWarningEvenWithQuietAndTheWatchGoesOn) {
    write("index.html", "v1");
    std::ofstream(dir_ / "not-a-folder") << "a file where the record folder would be";
    watch_.emplace(start_on_terminal(
        {"--server", server_->host(), "--port", std::to_string(server_->port()), "--user", server_->user(), "--quiet",
         "watch", "--debounce", "40", "live", source().string()},
        {{"QVS_PASSWORD", server_->password()}, {"XDG_STATE_HOME", (dir_ / "not-a-folder").string()}}));
    ASSERT_TRUE(wait_for_output(*watch_, "warning: ")) << watch_->seen;
    ASSERT_TRUE(server_has("index.html", "v1")) << watch_->seen;
    write("index.html", "v2");
    EXPECT_TRUE(server_has("index.html", "v2")) << watch_->seen;
    EXPECT_EQ(watch_->seen.find("Watching"), std::string::npos) << watch_->seen;  // --quiet
}

TEST_F(PelterWatch, TheWatchedFolderRemovedOrRenamedEndsTheWatchWithStatusOne) {
    struct Case {
        const char* name;
        std::function<void()> make_it_go;
    };
    const Case cases[] = {
        {"removed", [&] { fs::remove_all(source()); }},
        {"renamed", [&] { fs::rename(source(), dir_ / "renamed"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(source() / "css");
        write("index.html", c.name);
        start_watch();
        ASSERT_TRUE(server_has("index.html", c.name)) << watch_->seen;
        c.make_it_go();
        EXPECT_EQ(finish(*watch_), 1) << watch_->seen;
        // The error line, and (--json) the same failure as the last object on standard output.
        const std::string message = "the watched folder " + source().string() + " was removed or renamed; watch ended";
        EXPECT_NE(watch_->seen.find("error: " + message + "\r\n"), std::string::npos) << watch_->seen;
        EXPECT_EQ(last_line(watch_->seen), R"({"error":{"kind":"local-file","message":")" + message + "\"}}")
            << watch_->seen;
        fs::remove_all(dir_ / "renamed");
    }
}

// A user namespace of its own has its own limit of inotify watches: it is
// lowered there for the watch alone, the machine's stays as it is.
const std::vector<std::string> WITH_THREE_WATCHES{"/usr/bin/unshare",
                                                  "--user",
                                                  "--map-root-user",
                                                  "/bin/sh",
                                                  "-c",
                                                  "echo 3 > /proc/sys/user/max_inotify_watches && exec \"$@\"",
                                                  "sh"};

TEST_F(PelterWatch, FoldersPastTheLimitOfWatchesAreToldWithTheLimitAndHowToRaiseIt) {
    std::vector<std::string> probe = WITH_THREE_WATCHES;
    probe.push_back("/bin/true");
    if (run_command(probe).status != 0) GTEST_SKIP() << "no user namespace of our own here";
    for (const char* folder : {"css", "img/icons", "js/lib", "fonts"}) fs::create_directories(source() / folder);
    write("index.html", "v1");
    std::vector<std::string> argv = WITH_THREE_WATCHES;
    argv.push_back(PELTER_BINARY);
    for (const std::string& argument : watch_arguments()) argv.push_back(argument);
    watch_.emplace(start_command_on_terminal(argv, watch_environment()));

    // The root and two more of the seven folders get the three watches.
    ASSERT_TRUE(wait_for_output(*watch_, "Watching 3 of 7 folders for changes", 15s)) << watch_->seen;
    EXPECT_NE(watch_->seen.find("warning: 4 folders not watched, so saves in them are not uploaded: the limit of "
                                "inotify watches (fs.inotify.max_user_watches, now 3) is reached; raise it with "
                                "'sudo sysctl fs.inotify.max_user_watches=524288', and keep it with the line "
                                "'fs.inotify.max_user_watches=524288' in /etc/sysctl.d/90-inotify.conf; then start "
                                "the watch again"),
              std::string::npos)
        << watch_->seen;
    // The folders watched go on; one made now is told too.
    write("index.html", "v2");
    ASSERT_TRUE(server_has("index.html", "v2")) << watch_->seen;
    fs::create_directories(source() / "late");
    EXPECT_TRUE(wait_for_output(*watch_, "warning: 1 folder not watched, so saves in it are not uploaded: the limit"))
        << watch_->seen;
}

}  // namespace
}  // namespace pelter::test
