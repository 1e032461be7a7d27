// pelter with local files that a deploy cannot take as they are: names that
// collide, a file too large to hold, a deploy that runs out of memory, links,
// FIFOs and devices in the folder or where a small file is expected; and an
// empty file written out by cat.
#include "pelter_against.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace pelter::test {
namespace {

// Makes the parent folders as needed and replaces a file that exists. The stream is a temporary,
// closed at the end of the statement, so the content is on disk before pelter is started.
void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// pelter with its address space limited to `bytes`: its exit status and standard error.
ProcessResult run_pelter_in(rlim_t bytes, const std::vector<std::string>& args, const std::string& password) {
    // execve takes pointers to writable characters, so the arguments are copied into strings owned
    // here. The pointers are collected only after the vector is complete, since growing it could
    // move the strings, and the list ends with a null pointer as execve requires.
    std::vector<std::string> argv{PELTER_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argv_pointers;
    for (std::string& arg : argv) argv_pointers.push_back(arg.data());
    argv_pointers.push_back(nullptr);
    std::string password_entry = "QVS_PASSWORD=" + password;
    // This is the whole environment of the child; nothing is inherited from the test's own.
    char* envp[] = {password_entry.data(), nullptr};

    int err[2];
    // Both ends close by themselves when the child executes pelter. The copy that dup2 puts on
    // descriptor 2 does not carry the flag, so standard error stays open.
    if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        // Soft and hard limit are the same, so an unprivileged child cannot raise the limit again.
        const rlimit limit{bytes, bytes};
        // The limit is set last, after the descriptors are in place. Status 126 means this
        // preparation failed and 127 that pelter could not be executed, so neither passes for one
        // of the statuses 0 and 1 the test expects.
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(err[1], 2) < 0 || ::setsid() < 0 ||
            ::setrlimit(RLIMIT_AS, &limit) != 0)
            ::_exit(126);
        ::execve(argv[0].c_str(), argv_pointers.data(), envp);
        ::_exit(127);
    }
    ::close(err[1]);
    ProcessResult result;
    char buffer[4096];
    // Reads until every write end is closed, which is why the parent closed its own above;
    // otherwise the loop would never see the end. An interrupted read is tried again. Emptying the
    // pipe before waitpid matters too: a child blocked on a full pipe would never exit.
    for (ssize_t got; (got = ::read(err[0], buffer, sizeof buffer)) != 0;) {
        if (got > 0) result.err.append(buffer, static_cast<std::size_t>(got));
        else if (errno != EINTR) break;
    }
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal gives 128 plus its number, as in a shell: 134 for SIGABRT (6).
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// Each test has its own server and an empty folder in which it builds its source.
class PelterLocalFiles : public ::testing::Test {
protected:
    void SetUp() override {
        server_.emplace(DevServer::start());
        // The process number and the test's name together keep tests apart when several processes
        // run them at the same time.
        dir_ = fs::temp_directory_path() / ("pelter-local-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override {
        server_.reset();
        fs::remove_all(dir_);
    }

    // Puts the connection options before the command, for runs that do not go through pelter().
    // The password is left out on purpose: callers give it through the environment or a password
    // file.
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

// The progress lines go to standard error, so standard output holds exactly the file's content,
// here nothing.
TEST_F(PelterLocalFiles, CatOfAnEmptyFileWritesNothing) {
    const fs::path source = dir_ / "source";
    write_file(source / "empty.txt", "");
    ASSERT_EQ(pelter({"deploy", "blue", source.string()}).status, 0);
    const ProcessResult cat = pelter({"cat", "blue", "empty.txt"});
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_EQ(cat.out, "");
    EXPECT_EQ(cat.err, "Reading 'empty.txt'...\nRead 'empty.txt' (0 bytes)\n");
}

// A backslash is an ordinary character in a local name, but both a/b.css and a\b.css come out as
// a/b.css on the server. Neither is sent, as there is no right one to choose. With the huge file
// that makes 3 errors and 1 of 4 files uploaded, and status 2 for a partial failure.
TEST_F(PelterLocalFiles, CollidingNamesAndAHugeFileFailAloneAndTheRestIsUploaded) {
    const fs::path source = dir_ / "source";
    write_file(source / "a/b.css", "folder");
    write_file(source / "a\\b.css", "backslash");
    write_file(source / "ok.txt", "fine");
    write_file(source / "huge.bin", "");
    // Only the size is set, with no data written, so the file takes almost no disk space. The
    // error quotes this size exactly.
    ASSERT_EQ(::truncate((source / "huge.bin").c_str(), 100'000'000'000), 0);  // sparse

    const ProcessResult deploy = pelter({"deploy", "blue", source.string()});
    EXPECT_EQ(deploy.status, 2) << deploy.err;
    EXPECT_EQ(deploy.out, "completed with 3 errors\n");
    EXPECT_NE(deploy.err.find("\nFAIL huge.bin: read: file too large: 100000000000 bytes\n"), std::string::npos)
        << deploy.err;
    EXPECT_NE(deploy.err.find("\nDone. 1/4 files uploaded (4 B), 3 errors\n"), std::string::npos) << deploy.err;
    // The texts exactly, as JSON gives them.
    const ProcessResult json = pelter({"--json", "deploy", "blue", source.string()});
    EXPECT_EQ(json.status, 2) << json.err;
    // Both colliding files are reported under the shared name, and the second also gives its local
    // spelling. That text contains )" and would end a plain raw string early, hence the delimiter
    // j.
    for (const std::string failure :
         {R"({"name":"a/b.css","error":"name collides with a\\b.css"})",
          R"j({"name":"a/b.css","error":"name collides with a/b.css (this file: a\\b.css)"})j",
          R"({"name":"huge.bin","error":"read: file too large: 100000000000 bytes"})"}) {
        EXPECT_NE(json.out.find(failure), std::string::npos) << failure << "\n" << json.out;
    }
    const ProcessResult files = pelter({"files", "blue"});
    EXPECT_EQ(files.out, "ok.txt\t4\n");
}

// 2K is 2048 bytes and the limit itself is allowed: the file of 2048 bytes is sent, the one of
// 2049 is refused.
TEST_F(PelterLocalFiles, MaxFileSizeSetsTheLargestFileSentAndIsCheckedAsAByteCount) {
    const fs::path source = dir_ / "source";
    write_file(source / "limit.bin", std::string(2048, 'x'));
    write_file(source / "over.bin", std::string(2049, 'y'));
    const ProcessResult deploy = pelter({"deploy", "--max-file-size", "2K", "blue", source.string()});
    EXPECT_EQ(deploy.status, 2) << deploy.err;
    EXPECT_NE(deploy.err.find("\nFAIL over.bin: read: file too large: 2049 bytes\n"), std::string::npos) << deploy.err;
    EXPECT_EQ(pelter({"files", "blue"}).out, "limit.bin\t2048\n");
    // Zero, an unknown suffix and an empty value are usage errors, status 64, unlike a file over
    // the limit, which fails alone with status 2.
    for (const std::string bad : {"0", "2X", ""}) {
        const ProcessResult refused = pelter({"deploy", "--max-file-size", bad, "blue", source.string()});
        EXPECT_EQ(refused.status, 64) << bad;
        EXPECT_NE(refused.err.find("--max-file-size needs a byte count of at least 1 (suffixes K, M, G)"),
                  std::string::npos)
            << refused.err;
    }
}

// Said one line each, in the log and in the plan; the rest is deployed.
TEST_F(PelterLocalFiles, LinksAndFifosInTheFolderAreSaidAndTheRestIsDeployed) {
    const fs::path source = dir_ / "source";
    write_file(source / "index.html", "<html>");
    // The target is relative to the link's own folder, so the link is valid and is skipped for
    // being a link, not for being broken.
    fs::create_symlink("index.html", source / "home.html");
    // Points outside the source; following it would upload files the folder does not contain.
    fs::create_directory_symlink("/etc", source / "etc");
    ASSERT_EQ(::mkfifo((source / "pipe").c_str(), 0644), 0);

    const ProcessResult deploy = pelter({"deploy", "blue", source.string()});
    EXPECT_EQ(deploy.status, 0) << deploy.err;
    // Skipped entries count neither as files nor as errors, so the Done line says 1/1 and the
    // status stays 0. The newlines on both sides make each match a whole line.
    for (const std::string line :
         {"\nskipped (symbolic link): home.html\n", "\nskipped (symbolic link): etc\n",
          "\nskipped (not a regular file): pipe\n", "\nDone. 1/1 files uploaded (6 B), 0 errors\n"})
        EXPECT_NE(deploy.err.find(line), std::string::npos) << line << "\n" << deploy.err;
    EXPECT_EQ(pelter({"files", "blue"}).out, "index.html\t6\n");

    const ProcessResult plan = pelter({"deploy", "--dry-run", "blue", source.string()});
    EXPECT_EQ(plan.status, 0) << plan.err;
    // The entries are sorted by name, whatever their kind. index.html is unchanged since the
    // deploy above and is still counted in "would upload 1 of 1", because a deploy without
    // --changed sends every file. The 3 skipped are the two links and the FIFO.
    EXPECT_EQ(plan.out,
              "skipped\tetc\tsymbolic link: never followed\n"
              "skipped\thome.html\tsymbolic link: never followed\n"
              "unchanged\tindex.html\tas stored by the last deploy\n"
              "skipped\tpipe\tnot a regular file\n"
              "total: 0 new, 0 changed, 1 unchanged, 0 excluded, 0 server-only, 3 skipped\n"
              "would upload 1 of 1 files\n");
    // A skipped entry is in the JSON plan too, with size 0 and its upload field false.
    const ProcessResult json = pelter({"--json", "deploy", "--dry-run", "blue", source.string()});
    EXPECT_NE(
        json.out.find(R"({"name":"pipe","kind":"skipped","reason":"not a regular file","size":0,"upload":false})"),
        std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find(R"("server-only":0,"skipped":3,"upload":1})"), std::string::npos) << json.out;

    // The read-back compares what is uploaded, and waits on no FIFO.
    const ProcessResult verify = pelter({"verify", "blue", source.string()});
    EXPECT_EQ(verify.status, 0) << verify.err;
}

// A FIFO would hang the read for ever, a device flood it or give nothing:
// each is refused with what it is, before anything is sent.
TEST_F(PelterLocalFiles, AFifoOrDeviceWhereASmallFileIsExpectedIsRefusedNotWaitedOn) {
    const fs::path source = dir_ / "source";
    write_file(source / "index.html", "<html>");
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // Here the FIFO has the name of the ignore file, which the walk reads itself, so skipping it
    // like other FIFOs is not enough and the run is refused.
    const fs::path ignore_fifo = dir_ / "with-fifo" / ".pelterignore";
    write_file(dir_ / "with-fifo" / "index.html", "<html>");
    ASSERT_EQ(::mkfifo(ignore_fifo.c_str(), 0644), 0);
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // The ignore file is tried with deploy, its dry run and verify, which must all give the same
    // error. The other cases are the targets file as a FIFO and as a device, and the password file
    // as a device.
    const std::vector<Case> cases = {
        {{"deploy", "blue", (dir_ / "with-fifo").string()},
         "error: walk: " + ignore_fifo.string() + ": not a regular file\n"},
        {{"deploy", "--dry-run", "blue", (dir_ / "with-fifo").string()},
         "error: walk: " + ignore_fifo.string() + ": not a regular file\n"},
        {{"verify", "blue", (dir_ / "with-fifo").string()},
         "error: walk: " + ignore_fifo.string() + ": not a regular file\n"},
        {{"--config", fifo.string(), "targets"}, "error: targets file " + fifo.string() + ": not a regular file\n"},
        {{"--config", "/dev/zero", "targets"}, "error: targets file /dev/zero: not a regular file\n"},
        {{"--password-file", "/dev/zero", "deploy", "blue", source.string()},
         "error: password file /dev/zero: not a regular file\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const ProcessResult result = pelter(c.args);
        EXPECT_EQ(result.status, 1) << result.err;
        // Only the end is compared, since other lines may come before the error.
        EXPECT_TRUE(result.err.ends_with(c.error)) << result.err;
    }
    EXPECT_EQ(pelter({"files", "blue"}).status, 1);  // no skin was made
}

// A password given through a pipe: a shell's <(...), and a FIFO whose writer
// comes after pelter has opened it.
TEST_F(PelterLocalFiles, APasswordFileThatIsAPipeIsStillRead) {
    const fs::path source = dir_ / "source";
    write_file(source / "index.html", "<html>");
    // The shell expands $SECRET itself, so the password is not part of the command's text. <(...)
    // is a feature of bash, not of every sh, so bash is named directly below.
    const std::string command = std::string(PELTER_BINARY) + " --server " + server_->host() + " --port " +
                                std::to_string(server_->port()) + " --user " + server_->user() +
                                " --password-file <(printf '%s\\n' \"$SECRET\") deploy blue " + source.string();
    // QVS_PASSWORD is given no value, so that the password has to come through the pipe.
    const ProcessResult substituted = run_command({"/bin/bash", "-c", command},
                                                  {{"SECRET", server_->password()}, {"QVS_PASSWORD", std::nullopt}});
    EXPECT_EQ(substituted.status, 0) << substituted.err;

    const fs::path fifo = dir_ / "password";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for writing blocks until someone opens it for reading, so it needs a thread
    // of its own while this one runs pelter. The join below can return only once the FIFO has been
    // opened for reading.
    std::thread writer([&] { std::ofstream(fifo) << server_->password() << "\n"; });
    const ProcessResult named = run_pelter(
        connection({"--password-file", fifo.string(), "deploy", "green", source.string()}));
    writer.join();
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(pelter({"files", "green"}).out, "index.html\t6\n");
}

// A folder removed while the deploy walks the source: the preloaded helper
// removes it just as the walk opens it. The rest is deployed, the vanished
// one is said, and the run ends as partly failed.
TEST_F(PelterLocalFiles, AFolderThatVanishesDuringTheWalkIsSkippedAndTheRestDeployed) {
    // Resolves links in the temporary path, so the source given to pelter and the folder named to
    // the helper are spelled the same, without links. dir_ must exist for this, and SetUp has made
    // it.
    const fs::path source = fs::canonical(dir_) / "source";
    write_file(source / "index.html", "<html>");
    write_file(source / "gone/a.css", "a{}");
    write_file(source / "gone/deeper/b.css", "b{}");
    // Options already set for a sanitizer are kept and the new one is added after a colon. getenv
    // gives null when there are none, and a string cannot be built from that.
    const char* sanitizer_options = std::getenv("ASAN_OPTIONS");
    const Environment env = {
        {"QVS_PASSWORD", server_->password()},
        {"LD_PRELOAD", PELTER_VANISHING_FOLDER},
        {"PELTER_TEST_VANISHING_FOLDER", (source / "gone").string()},
        // The helper comes before a sanitizer's runtime in the list of libraries.
        {"ASAN_OPTIONS", std::string(sanitizer_options ? sanitizer_options : "") + ":verify_asan_link_order=0"},
    };
    const ProcessResult deploy = run_pelter(connection({"deploy", "blue", source.string()}), env);
    // The vanished folder counts as one error, whatever was in it: gone held two files, one in a
    // folder below, and neither is in the 1/1 of the Done line.
    EXPECT_EQ(deploy.status, 2) << deploy.err;
    EXPECT_EQ(deploy.out, "completed with 1 errors\n");
    EXPECT_NE(deploy.err.find("\nvanished: gone/\n"), std::string::npos) << deploy.err;
    EXPECT_NE(deploy.err.find("\nDone. 1/1 files uploaded (6 B), 1 errors\n"), std::string::npos) << deploy.err;
    // Shows that the helper really removed the folder.
    EXPECT_FALSE(fs::exists(source / "gone"));
    EXPECT_EQ(pelter({"files", "blue"}).out, "index.html\t6\n");

    // With --json it is a failed file of its own.
    write_file(source / "gone/a.css", "a{}");
    // The first run removed the folder, so it was made again above; the same environment makes it
    // vanish a second time.
    const ProcessResult json = run_pelter(connection({"--json", "deploy", "blue", source.string()}), env);
    EXPECT_EQ(json.status, 2) << json.err;
    EXPECT_NE(json.out.find(R"("errors":1,)"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find(R"("failed":[{"name":"gone/","error":"vanished"}])"), std::string::npos) << json.out;
}

TEST_F(PelterLocalFiles, RunningOutOfMemoryFailsTheRunWithExitStatus1) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Leaves the test here, so nothing below runs in such a build.
    GTEST_SKIP() << "a sanitizer's runtime needs more address space than the limit leaves";
#endif
    // A deploy sends a big file a piece at a time: 240 MiB go within the
    // limit. Reading it back whole (320 MiB of Base64 and the 240 MiB it
    // decodes to) cannot be had within it.
    const fs::path source = dir_ / "source";
    write_file(source / "big.bin", "");
    // 240 << 20 is 251,658,240 bytes, set as a size only, so the file needs almost no disk space
    // and reads as zeros.
    ASSERT_EQ(::truncate((source / "big.bin").c_str(), 240 << 20), 0);
    // 512 << 20 is 512 MiB, for pelter's whole address space, its code and libraries included. The
    // password is passed separately because connection() leaves it out.
    const ProcessResult deploy = run_pelter_in(512 << 20, connection({"deploy", "blue", source.string()}),
                                               server_->password());
    EXPECT_EQ(deploy.status, 0) << deploy.err;
    // Base64 makes 4 characters of 3 bytes, so 240 MiB become 320, and the two together, 560 MiB,
    // exceed the 512 allowed.
    const ProcessResult cat = run_pelter_in(512 << 20, connection({"cat", "blue", "big.bin"}), server_->password());
    // Status 1 means pelter ended by itself with a message; being killed by a signal would give
    // more than 128.
    EXPECT_EQ(cat.status, 1) << cat.err;
    EXPECT_TRUE(cat.err.ends_with("\nerror: out of memory\n")) << cat.err;
}

}  // namespace
}  // namespace pelter::test
