// Two pelter runs of one deploy record (server, port, user, skin) at the same
// time: the second waits for the first, says so, and then works from the
// record the first left, so that the record stays true to the server; or,
// after a bounded wait, gives up with a clear error before it touches the
// server. Real pelter processes against a real development server.
#include "record/deploy_record.hpp"
#include "support/file_tree.hpp"
#include "pelter_against.hpp"
#include "record/record_lock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <signal.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace pelter::test {
namespace {

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// The server logs each store with the size of its content.
std::size_t stores_in(const std::string& log) { return count_of(log, "base64-bytes="); }

std::size_t files_below(const fs::path& root) {
    if (!fs::exists(root)) return 0;
    std::size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) count += entry.is_regular_file() ? 1 : 0;
    return count;
}

std::string waiting_line(pid_t holder) {
    return "waiting for another pelter run on this record (pid " + std::to_string(holder) + ")...";
}

class PelterRecordLock : public ::testing::Test {
protected:
    void start_server(std::vector<std::string> extra_args) {
        DevServerOptions options;
        options.extra_args = std::move(extra_args);
        server_.emplace(DevServer::start(options));
        dir_ = fs::temp_directory_path() / ("pelter-lock-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        server_.reset();
        fs::remove_all(dir_);
    }

    fs::path folder(const std::string& name) const { return dir_ / name; }
    fs::path on_server(const std::string& skin) const { return server_->data_dir() / "skins" / skin; }
    Environment environment(Environment extra = {}) const {
        extra["XDG_STATE_HOME"] = (dir_ / "state").string();
        return extra;
    }
    ProcessResult pelter(const std::vector<std::string>& args, Environment extra = {}) {
        return pelter_against(*server_, args, environment(std::move(extra)));
    }
    TerminalProcess start(const std::vector<std::string>& args) {
        std::vector<std::string> full = {"--server", server_->host(), "--port", std::to_string(server_->port()),
                                         "--user",   server_->user()};
        full.insert(full.end(), args.begin(), args.end());
        return start_on_terminal(full, environment({{"QVS_PASSWORD", server_->password()}}));
    }

    std::optional<DevServer> server_;
    fs::path dir_;
};

// Two deploys of one skin from two folders, the second with --changed; the
// first, held up by a slow server, is stopped (SIGSTOP) half-way while the
// second starts. Without the lock both load the same record and the later
// save wins: a --changed after them trusts a record the server no longer
// matches.
TEST_F(PelterRecordLock, ASecondDeployWaitsForTheFirstAndTheRecordStaysTrue) {
    start_server({"--fault", "slow-replies:20"});
    constexpr int FILES = 200;
    Tree first, second;
    for (int i = 0; i < FILES; ++i) {
        const std::string name = "f" + std::to_string(1000 + i) + ".txt";
        first[name] = "first " + std::to_string(i);
        // Every tenth file differs, in size too, so even the skin's list tells it.
        second[name] = i % 10 == 0 ? "second, longer " + std::to_string(i) : first[name];
    }
    write_tree(folder("first"), first);
    write_tree(folder("second"), second);

    TerminalProcess running = start({"--quiet", "--in-flight", "1", "deploy", "both", folder("first").string()});
    // Once it stores, it holds the record; it needs seconds more for the rest.
    // Stopped there, it holds the record for as long as the test needs.
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (files_below(on_server("both")) == 0 && std::chrono::steady_clock::now() < limit)
        wait_for_output(running, "\x01(never)", 20ms);
    ASSERT_EQ(::kill(running.pid, SIGSTOP), 0);
    const std::size_t stored_by_first = files_below(on_server("both"));
    ASSERT_GT(stored_by_first, 0u) << running.seen;
    ASSERT_LT(stored_by_first, static_cast<std::size_t>(FILES))
        << "the first deploy ended too soon; slow the server more";

    TerminalProcess waiting = start({"--json", "deploy", "--changed", "both", folder("second").string()});
    ASSERT_TRUE(wait_for_output(waiting, waiting_line(running.pid), 15s)) << waiting.seen;
    ASSERT_EQ(::kill(running.pid, SIGCONT), 0);
    EXPECT_EQ(finish(running), 0) << running.seen;
    EXPECT_EQ(finish(waiting), 0) << waiting.seen;
    // It began from the first deploy's record: only the files that differ went.
    EXPECT_NE(waiting.seen.find("\"uploaded\":20,"), std::string::npos) << waiting.seen;
    EXPECT_EQ(read_tree(on_server("both")), second);

    // The record is true to the server: nothing to send, and the server holds the folder.
    const ProcessResult again = pelter({"--json", "deploy", "--changed", "both", folder("second").string()});
    EXPECT_NE(again.out.find("\"uploaded\":0,"), std::string::npos) << again.out << again.err;
    const ProcessResult verified = pelter({"verify", "both", folder("second").string()});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
}

// A watch holds the record for as long as it runs. A deploy of the same
// skin meanwhile waits as long as PELTER_RECORD_WAIT says and then fails,
// exit status 1, without storing anything; once the watch has ended it goes.
TEST_F(PelterRecordLock, ADeployGivesUpAfterTheWaitWhileAWatchHoldsTheRecord) {
    start_server({});
    write_tree(folder("site"), {{"index.html", "<p>watched</p>"}, {"a.css", "a{}"}});
    TerminalProcess watch = start({"--json", "watch", "--debounce", "40", "live", folder("site").string()});
    ASSERT_TRUE(wait_for_output(watch, "Watching", 15s)) << watch.seen;
    const std::size_t stores_before = stores_in(server_->log_text());

    const ProcessResult gave_up = pelter({"deploy", "--changed", "live", folder("site").string()},
                                         {{"PELTER_RECORD_WAIT", "1"}});
    EXPECT_EQ(gave_up.status, 1) << gave_up.err;
    EXPECT_EQ(gave_up.err, waiting_line(watch.pid) + "\nerror: another pelter run (pid " + std::to_string(watch.pid) +
                               ") still uses the deploy record of this server, port, user and skin after 1 s; try "
                               "again when it has ended (PELTER_RECORD_WAIT sets the wait)\n");
    EXPECT_EQ(gave_up.out, "");
    EXPECT_EQ(stores_in(server_->log_text()), stores_before);

    // Another skin is another record: no wait.
    const ProcessResult other = pelter({"deploy", "other", folder("site").string()}, {{"PELTER_RECORD_WAIT", "0"}});
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(other.err.find("waiting"), std::string::npos) << other.err;

    send_input(watch, "\x03");                             // the terminal's interrupt character
    EXPECT_EQ(finish(watch), 128 + SIGINT) << watch.seen;  // a watch Ctrl-C ended
    const ProcessResult after = pelter({"deploy", "--changed", "live", folder("site").string()},
                                       {{"PELTER_RECORD_WAIT", "0"}});
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(after.err.find("waiting"), std::string::npos) << after.err;
    EXPECT_EQ(after.out, "success\n0 uploaded, 2 unchanged skipped\n");
}

// The other way round: a watch started while the record is held (here by
// this test itself) waits, says so, and watches once it is released.
TEST_F(PelterRecordLock, AWatchStartedWhileTheRecordIsHeldWaitsForIt) {
    start_server({});
    write_tree(folder("site"), {{"index.html", "<p>watched</p>"}});
    const fs::path records = dir_ / "state" / "pelter";
    ASSERT_TRUE(make_record_folder(records));
    const RecordKey key{server_->host(), server_->port(), server_->user(), "live"};
    std::optional<RecordLock> held;
    auto taken = lock_record(lock_path(records, key), {});
    ASSERT_TRUE(taken.has_value()) << error_text(taken.error().error);
    held.emplace(std::move(*taken));

    TerminalProcess watch = start({"watch", "live", folder("site").string()});
    ASSERT_TRUE(wait_for_output(watch, waiting_line(::getpid()), 15s)) << watch.seen;
    EXPECT_FALSE(fs::exists(on_server("live") / "index.html"));  // it has not begun
    held.reset();
    ASSERT_TRUE(wait_for_output(watch, "Watching", 15s)) << watch.seen;
    EXPECT_EQ(read_file(on_server("live") / "index.html"), "<p>watched</p>");
    send_input(watch, "\x03");
    EXPECT_EQ(finish(watch), 128 + SIGINT) << watch.seen;  // a watch Ctrl-C ended
}

TEST_F(PelterRecordLock, AWaitThatIsNoNumberOfSecondsIsToldAndTheDefaultKept) {
    start_server({});
    write_tree(folder("site"), {{"a.css", "a{}"}});
    for (const std::string value : {"soon", "-1", "86401", "1.5", ""}) {
        const ProcessResult run = pelter({"deploy", "s", folder("site").string()}, {{"PELTER_RECORD_WAIT", value}});
        EXPECT_EQ(run.status, 0) << value << ": " << run.err;
        EXPECT_NE(run.err.find("warning: PELTER_RECORD_WAIT must be whole seconds from 0 to 86400; waiting 60 s\n"),
                  std::string::npos)
            << value << ": " << run.err;
    }
}

}  // namespace
}  // namespace pelter::test
