// pelter with local files that a deploy cannot take as they are: names that
// collide, a file too large to hold, a deploy that runs out of memory; and
// an empty file written out by cat.
#include "pelter_against.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace pelter::test {
namespace {

void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// pelter with its address space limited to `bytes`: its exit status and standard error.
ProcessResult run_pelter_in(rlim_t bytes, const std::vector<std::string>& args,
                            const std::string& password) {
    std::vector<std::string> argv{PELTER_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argv_pointers;
    for (std::string& arg : argv) argv_pointers.push_back(arg.data());
    argv_pointers.push_back(nullptr);
    std::string password_entry = "QVS_PASSWORD=" + password;
    char* envp[] = {password_entry.data(), nullptr};

    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        const rlimit limit{bytes, bytes};
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(err[1], 2) < 0 ||
            ::setsid() < 0 || ::setrlimit(RLIMIT_AS, &limit) != 0)
            ::_exit(126);
        ::execve(argv[0].c_str(), argv_pointers.data(), envp);
        ::_exit(127);
    }
    ::close(err[1]);
    ProcessResult result;
    char buffer[4096];
    for (ssize_t got; (got = ::read(err[0], buffer, sizeof buffer)) != 0;) {
        if (got > 0) result.err.append(buffer, static_cast<std::size_t>(got));
        else if (errno != EINTR) break;
    }
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

class PelterLocalFiles : public ::testing::Test {
protected:
    void SetUp() override {
        server_.emplace(DevServer::start());
        dir_ = fs::temp_directory_path() / ("pelter-local-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override {
        server_.reset();
        fs::remove_all(dir_);
    }

    std::vector<std::string> connection(std::vector<std::string> args) const {
        std::vector<std::string> full{"--server", server_->host(), "--port", std::to_string(server_->port()),
                                      "--user",   server_->user()};
        full.insert(full.end(), args.begin(), args.end());
        return full;
    }

    ProcessResult pelter(const std::vector<std::string>& args) { return pelter_against(*server_, args); }

    std::optional<DevServer> server_;
    fs::path dir_;
};

TEST_F(PelterLocalFiles, CatOfAnEmptyFileWritesNothing) {
    const fs::path source = dir_ / "source";
    write_file(source / "empty.txt", "");
    ASSERT_EQ(pelter({"deploy", "blue", source.string()}).status, 0);
    const ProcessResult cat = pelter({"cat", "blue", "empty.txt"});
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_EQ(cat.out, "");
    EXPECT_EQ(cat.err, "Reading 'empty.txt'...\nRead 'empty.txt' (0 bytes)\n");
}

TEST_F(PelterLocalFiles, CollidingNamesAndAHugeFileFailAloneAndTheRestIsUploaded) {
    const fs::path source = dir_ / "source";
    write_file(source / "a/b.css", "folder");
    write_file(source / "a\\b.css", "backslash");
    write_file(source / "ok.txt", "fine");
    write_file(source / "huge.bin", "");
    ASSERT_EQ(::truncate((source / "huge.bin").c_str(), 100'000'000'000), 0);  // sparse

    const ProcessResult deploy = pelter({"deploy", "blue", source.string()});
    EXPECT_EQ(deploy.status, 2) << deploy.err;
    EXPECT_EQ(deploy.out, "completed with 3 errors\n");
    EXPECT_NE(deploy.err.find("\nFAIL huge.bin: read: file too large: 100000000000 bytes\n"),
              std::string::npos)
        << deploy.err;
    EXPECT_NE(deploy.err.find("\nDone. 1/4 files uploaded (4 bytes), 3 errors\n"), std::string::npos)
        << deploy.err;
    // The texts exactly, as JSON gives them.
    const ProcessResult json = pelter({"--json", "deploy", "blue", source.string()});
    EXPECT_EQ(json.status, 2) << json.err;
    for (const std::string failure :
         {R"({"name":"a/b.css","error":"name collides with a\\b.css"})",
          R"j({"name":"a/b.css","error":"name collides with a/b.css (this file: a\\b.css)"})j",
          R"({"name":"huge.bin","error":"read: file too large: 100000000000 bytes"})"}) {
        EXPECT_NE(json.out.find(failure), std::string::npos) << failure << "\n" << json.out;
    }
    const ProcessResult files = pelter({"files", "blue"});
    EXPECT_EQ(files.out, "ok.txt\t4\n");
}

TEST_F(PelterLocalFiles, RunningOutOfMemoryFailsTheDeployWithExitStatus1) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's runtime needs more address space than the limit leaves";
#endif
    // 240 MiB can be read into memory within the limit, its 320 MiB of
    // Base64 cannot be had as well.
    const fs::path source = dir_ / "source";
    write_file(source / "big.bin", "");
    ASSERT_EQ(::truncate((source / "big.bin").c_str(), 240 << 20), 0);
    const ProcessResult deploy =
        run_pelter_in(512 << 20, connection({"deploy", "blue", source.string()}), server_->password());
    EXPECT_EQ(deploy.status, 1) << deploy.err;
    EXPECT_TRUE(deploy.err.ends_with("\nerror: out of memory\n")) << deploy.err;
}

}  // namespace
}  // namespace pelter::test
