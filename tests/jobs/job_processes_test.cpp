// Jobs run in helper processes: a deploy with files that cannot be read (run
// as the user nobody when the tests run as root, for whom permission bits do
// not stop a read), and a program that ends while its jobs still run.
#include "support/devserver.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

#include <cerrno>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <sys/stat.h>

namespace pelter {
namespace {

using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

class JobProcesses : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = std::make_unique<test::DevServer>(test::DevServer::start()); }
    static void TearDownTestSuite() { server_.reset(); }

    // The events of a full deploy of `dir`, run where permission bits apply.
    static Lines deploy_events(const std::string& skin, const std::filesystem::path& dir) {
        std::vector<std::string> args = {PELTER_DEPLOY_EVENTS_HELPER};
        if (::geteuid() == 0) args.push_back("--as-nobody");
        args.insert(args.end(), {server_->host(), std::to_string(server_->port()), server_->user(), server_->password(),
                                 skin, dir.string()});
        const test::ProgramResult result = test::run_program(args, 60s);
        EXPECT_TRUE(result.finished_in_time);
        EXPECT_EQ(result.exit_status, 0);
        Lines lines;
        std::istringstream in(result.output);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    static inline std::unique_ptr<test::DevServer> server_;
};

TEST_F(JobProcesses, AnUnreadableFileFailsAloneAndTheLoopGoesOn) {
    const test::TempDir source;
    source.write("a.txt", "12345");
    const auto secret = source.write("secret.txt", "hidden");
    source.write("z.txt", "678");
    ::chmod(secret.c_str(), 0);

    const Lines events = deploy_events("unreadable", source.path());
    ASSERT_GE(events.size(), 4u);
    const auto failed = std::find(events.begin(), events.end(),
                                  "FileFailed secret.txt: read: " + os_error_text(EACCES));
    ASSERT_NE(failed, events.end()) << ::testing::PrintToString(events);
    EXPECT_TRUE(failed[-1].starts_with("Uploading secret.txt ")) << failed[-1];
    EXPECT_EQ(
        std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.starts_with("Uploading "); }),
        3);
    EXPECT_EQ(events.end()[-2], "ClearingCache");
    EXPECT_EQ(events.back(), "Done 2/3 8 bytes 1 errors");
}

TEST_F(JobProcesses, AFolderThatCannotBeOpenedFailsTheWalk) {
    const test::TempDir source;
    source.write("a.txt", "1");
    const auto locked = source.make_dir("locked");
    source.write("locked/inner.txt", "2");
    ::chmod(locked.c_str(), 0);

    const Lines events = deploy_events("walk-error", source.path());
    EXPECT_EQ(events,
              (Lines{"Connecting", "LoggedIn", "Failed walk: " + locked.string() + ": " + os_error_text(EACCES)}));
    ::chmod(locked.c_str(), 0755);  // lets the clean-up remove it when not root
}

TEST_F(JobProcesses, AnIgnoreFileThatCannotBeReadFailsTheWalk) {
    const test::TempDir source;
    source.write("a.txt", "1");
    const auto ignore_file = source.write(".pelterignore", "a.txt\n");
    ::chmod(ignore_file.c_str(), 0);

    const Lines events = deploy_events("ignore-unreadable", source.path());
    EXPECT_EQ(events,
              (Lines{"Connecting", "LoggedIn", "Failed walk: " + ignore_file.string() + ": " + os_error_text(EACCES)}));
}

TEST_F(JobProcesses, AnExcludedFolderIsNotEnteredSoItCannotFailTheWalk) {
    const test::TempDir source;
    source.write("a.txt", "1");
    source.write(".pelterignore", "locked/\n");
    for (const char* name : {"locked", ".git"}) {
        source.write(std::string(name) + "/inner.txt", "2");
        ::chmod((source.path() / name).c_str(), 0);
    }

    const Lines events = deploy_events("walk-excluded", source.path());
    EXPECT_EQ(events, (Lines{"Connecting", "LoggedIn", "Excluded 1 files 2 folders", "ListingSkins", "CreatingSkin",
                             "Uploading a.txt 1/1", "Stored a.txt 1", "ClearingCache", "Done 1/1 1 bytes 0 errors"}));
    for (const char* name : {"locked", ".git"}) ::chmod((source.path() / name).c_str(), 0755);
}

// Returning from main while a deploy uploads and two jobs wait on a silent
// server must neither crash nor wait for the jobs (whose network time-outs
// are 20 seconds and more).
TEST_F(JobProcesses, ProgramEndsPromptlyWhileJobsRun) {
    const test::TempDir source;
    for (int i = 0; i < 400; ++i) source.write("f" + std::to_string(i) + ".css", std::string(16 * 1024, 'x'));
    for (const char* wait_uploads : {"1", "20", "150"}) {
        SCOPED_TRACE(wait_uploads);
        const test::ProgramResult result = test::run_program(
            {PELTER_JOB_EXIT_HELPER, server_->host(), std::to_string(server_->port()), server_->user(),
             server_->password(), source.path().string(), wait_uploads},
            15s);
        EXPECT_TRUE(result.finished_in_time);
        EXPECT_EQ(result.exit_status, 0) << "signal " << result.signal;
        EXPECT_EQ(result.output, "returning with jobs running\n");
    }
}

}  // namespace
}  // namespace pelter
