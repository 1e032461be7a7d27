// Every command's --json output, success and failure, checked against the
// shapes docs/json.md documents (by tests/cli/json_shape.py), against the
// real development server; a failure's exit status is the same as without
// --json.
#include "support/devserver.hpp"
#include "support/file_tree.hpp"
#include "jobs/job_test_support.hpp"
#include "pelter_against.hpp"
#include "run_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace pelter::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Empty when `output` fits the documented shape, else what does not.
std::string shape_problems(const std::string& shape, const std::string& output) {
    // The shape's name is an argument, and the output under test is handed over apart from the
    // arguments, as the last parameter of run_command.
    const ProcessResult checked = run_command({"/usr/bin/python3", PELTER_JSON_SHAPE_SCRIPT, PELTER_JSON_DOC, shape},
                                              {}, output);
    if (checked.status == 0) return {};
    // A checker that fails without a word must not look like a fit, since callers compare the
    // result with "". The fixed text keeps the result non-empty then.
    return checked.out + checked.err + (checked.out.empty() && checked.err.empty() ? "checker failed" : "");
}

// One row of a table for check(). The defaults at the end let a row that succeeds against the
// test's server give only its shape and arguments. The shape "failure" also makes check() run the
// command a second time.
struct JsonRun {
    std::string shape;
    std::vector<std::string> args;
    int status = 0;
    // Where the run talks to: the test's server, a port that refuses, or
    // only what the targets file names.
    enum class To { Server, DownPort, Targets } to = To::Server;
};

// Each test gets its own server, refusing port and folder, so skins and publishes of one test are
// not seen by another. Within a test the runs share them, and the order of the rows can matter.
class PelterJsonShape : public ::testing::Test {
protected:
    void SetUp() override {
        DevServerOptions options;
        options.domains = {"example.com"};
        server_.emplace(DevServer::start(options));
        // 800,005 bytes: the Done line says "781.3 KiB", the JSON the byte count.
        write_tree(site(), {{"index.html", "hello"}, {"big.bin", std::string(800'000, 'x')}});
        std::ofstream(dir_.path() / "alpha.password") << server_->password() << "\n";
        // Replaces the mode the umask left, so that only the owner can read or write the password.
        fs::permissions(dir_.path() / "alpha.password", fs::perms::owner_read | fs::perms::owner_write);
        // Both targets use the same folder, skin name and password file, and differ in where they
        // connect: alpha reaches the test's server, down a port that refuses. A deploy to both
        // therefore has one success and one failure. The arguments are positional: five for alpha,
        // then three for down.
        std::ofstream(targets_file()) << fmt::format(
            "[targets.alpha]\nserver = \"{}\"\nport = {}\nuser = \"{}\"\npassword-file = \"{}\"\n"
            "skin = \"multi\"\nfolder = \"{}\"\n\n"
            "[targets.down]\nserver = \"127.0.0.1\"\nport = {}\nuser = \"nobody\"\npassword-file = \"{}\"\n"
            "skin = \"multi\"\nfolder = \"{}\"\n",
            server_->host(), server_->port(), server_->user(), (dir_.path() / "alpha.password").string(),
            site().string(), down_.port(), (dir_.path() / "alpha.password").string(), site().string());
    }

    fs::path site() const { return dir_.path() / "site"; }
    fs::path targets_file() const { return dir_.path() / "targets.toml"; }

    // Runs one row, with or without --json, against the place the row names. The result is
    // returned unchecked, so callers can compare the two forms of the same command.
    ProcessResult pelter(const JsonRun& run, bool json) {
        std::vector<std::string> args = run.args;
        // Goes in front of the command's name, as a global option.
        if (json) args.insert(args.begin(), "--json");
        // Keeps state and configuration inside the test's folder, away from those of the user who
        // runs the tests, while later runs of the same test still find what earlier ones stored.
        const Environment env{{"XDG_STATE_HOME", (dir_.path() / "state").string()},
                              {"XDG_CONFIG_HOME", (dir_.path() / "config").string()}};
        if (run.to == JsonRun::To::Server) return pelter_against(*server_, args, env);
        // No server, user or password is added here, so whatever the run connects with must come
        // from the targets file.
        if (run.to == JsonRun::To::Targets) return run_pelter(args, env);
        // Connection options come before the row's own arguments, which begin with the command or
        // with --json.
        std::vector<std::string> full = {"--server", "127.0.0.1", "--port", down_.text(), "--user", "nobody"};
        full.insert(full.end(), args.begin(), args.end());
        Environment with_password = env;
        // The port refuses the connection, so the password's value plays no part; it is set so
        // that its absence is not what fails.
        with_password["QVS_PASSWORD"] = "x";
        return run_pelter(full, with_password);
    }

    // Runs each with --json, checks its status and its output's shape; a
    // failure also runs without --json, for the same status.
    void check(const std::vector<JsonRun>& runs) {
        // The checks are EXPECT, so one bad row does not hide the results of the rows after it. A
        // row that depends on an earlier one can then fail as a consequence, and the first failure
        // is the one to read.
        for (const JsonRun& run : runs) {
            SCOPED_TRACE(fmt::format("{} {}", run.shape, fmt::join(run.args, " ")));
            const ProcessResult result = pelter(run, true);
            EXPECT_EQ(result.status, run.status) << result.out << result.err;
            EXPECT_EQ(shape_problems(run.shape, result.out), "") << result.out << result.err;
            // A failing command runs twice, so it must fail in the same way again and leave
            // nothing behind that would let the second run succeed. Without --json, standard
            // output must stay empty: the error goes to standard error alone.
            if (run.shape == "failure") {
                const ProcessResult text = pelter(run, false);
                EXPECT_EQ(text.status, result.status) << text.err;
                EXPECT_EQ(text.out, "") << text.err;
            }
        }
    }

    // Optional because the server is started in SetUp with its options. There is no TearDown; the
    // members' destructors clean up, in the reverse of the order here.
    std::optional<DevServer> server_;
    RefusingPort down_;
    TempDir dir_;
};

// The rows tell one story and cannot be shuffled freely: blue is deployed before it is listed,
// read, pulled and verified, green is created before its cache is cleared, and the publishes come
// before the rollback and the history.
TEST_F(PelterJsonShape, EveryCommandsResultHasItsDocumentedShape) {
    const std::string s = site().string();
    const std::string config = targets_file().string();
    // Not created beforehand. The dry run of pull comes first, then the real pull to the same
    // place.
    const std::string copy = (dir_.path() / "copy").string();
    // Rows with status 2 still write their normal result shape, not the failure object. The
    // target-deploy rows end so because one of the two targets refuses, and the strict verify
    // because green was created but never given the site's files.
    check({
        {"deploy", {"deploy", "blue", s}},
        {"deploy", {"deploy", "--changed", "blue", s}},
        {"deploy", {"deploy", "--verify", "blue", s}},
        {"plan", {"deploy", "--dry-run", "blue", s}},
        {"target-deploy",
         {"--config", config, "--target", "alpha", "--target", "down", "deploy"},
         2,
         JsonRun::To::Targets},
        {"target-deploy", {"--config", config, "--all-targets", "deploy", "--dry-run"}, 2, JsonRun::To::Targets},
        {"create", {"create", "green"}},
        {"clear-cache", {"clear-cache", "green"}},
        {"skins", {"skins"}},
        {"files", {"files", "blue"}},
        {"cat", {"cat", "blue", "index.html"}},
        {"defaults", {"defaults"}},
        {"defaults", {"set-default", "blue", "--domain", "example.com"}},
        {"pull", {"pull", "--dry-run", "blue", copy}},
        {"pull", {"pull", "blue", copy}},
        {"verify", {"verify", "blue", s}},
        {"verify", {"verify", "--strict", "green", s}, 2},
        {"targets", {"--config", config, "targets"}},
        {"target-names", {"--config", config, "targets", "--names"}},
        {"defaults", {"set-default", "blue"}},
        {"publish", {"publish", "green"}},
        {"publish", {"publish", "blue", "--domain", "example.com"}},
        {"rollback", {"rollback"}},
        {"history", {"history"}},
    });
}

// The rows fail for different reasons: a refused connection, a skin that does not exist on the
// fresh server, a local path that is missing or is a file where a folder belongs, and wrong usage.
// The last gives 64, the others 1.
TEST_F(PelterJsonShape, EveryCommandsFailureIsTheDocumentedObjectWithTheSameStatus) {
    const std::string s = site().string();
    const std::string config = targets_file().string();
    const std::string missing = (dir_.path() / "missing").string();
    // The watch row is given a file in place of a folder, so it ends by itself; a valid folder
    // would leave it running. The rollback row relies on nothing having been published in this
    // test.
    check({
        {"failure", {"deploy", "blue", s}, 1, JsonRun::To::DownPort},
        {"failure", {"deploy", "blue", missing}, 1},
        {"failure", {"deploy", "--dry-run", "blue", s}, 1, JsonRun::To::DownPort},
        {"failure", {"create", "blue"}, 1, JsonRun::To::DownPort},
        {"failure", {"clear-cache", "blue"}, 1, JsonRun::To::DownPort},
        {"failure", {"skins"}, 1, JsonRun::To::DownPort},
        {"failure", {"files", "no-such-skin"}, 1},
        {"failure", {"cat", "no-such-skin", "index.html"}, 1},
        {"failure", {"defaults"}, 1, JsonRun::To::DownPort},
        {"failure", {"set-default", "blue"}, 1, JsonRun::To::DownPort},
        {"failure", {"pull", "blue", s + "/index.html"}, 1},
        {"failure", {"pull", "blue", missing}, 1, JsonRun::To::DownPort},
        {"failure", {"verify", "blue", missing}, 1},
        {"failure", {"watch", "blue", s + "/index.html"}, 1},
        {"failure", {"--config", missing, "targets"}, 1, JsonRun::To::Targets},
        {"failure", {"--config", config, "--target", "nosuch", "deploy"}, 1, JsonRun::To::Targets},
        {"failure", {"publish", "blue"}, 1, JsonRun::To::DownPort},
        {"failure", {"rollback"}, 1},
        {"failure", {"--no-such-option", "skins"}, 64},
        {"failure", {"deploy"}, 64},
        {"failure", {"cat", "blue"}, 64},
    });
}

// The kind tells what failed; the message is the "error:" line's text.
TEST_F(PelterJsonShape, AFailuresKindTellsWhatFailed) {
    struct Case {
        JsonRun run;
        std::string kind;
    };
    // One case for each kind that is checked: a port that refuses, a server that says no, a
    // missing local folder and an unknown option.
    const Case cases[] = {
        {{"failure", {"skins"}, 1, JsonRun::To::DownPort}, "transport"},
        {{"failure", {"create", "green"}, 1}, "refused"},  // after the first create below
        {{"failure", {"deploy", "blue", (dir_.path() / "missing").string()}, 1}, "input"},
        {{"failure", {"--bogus"}, 64}, "usage"},
    };
    // Makes the skin that the "refused" case tries to create again. It is an ASSERT because
    // without the skin that case would succeed and test nothing.
    ASSERT_EQ(pelter({"create", {"create", "green"}}, false).status, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.run.args, " ")));
        const ProcessResult result = pelter(c.run, true);
        EXPECT_EQ(result.status, c.run.status);
        // Pins the exact beginning of the output: the kind comes first, then the message, with no
        // spaces between.
        EXPECT_TRUE(result.out.starts_with(R"({"error":{"kind":")" + c.kind + R"(","message":")")) << result.out;
        // The 7 is the length of "error: ", so the line starts at the message itself and is then
        // cut at its newline. Standard error carries this line with --json as well.
        const std::string line = result.err.substr(result.err.find("error: ") + 7);
        const std::string message = line.substr(0, line.find('\n'));
        // The text is looked for as it stands, followed by the end of both objects, so the message
        // must be the last field. A case added here needs a message without quotes or backslashes,
        // which JSON would escape.
        EXPECT_NE(result.out.find(R"("message":")" + message + "\"}}\n"), std::string::npos)
            << result.out << result.err;
    }
}

// The Done line gives the size as the bar does; the exact count is the JSON's.
TEST_F(PelterJsonShape, TheDoneLineGivesTheSizeInTheBarsUnits) {
    // 800,005 / 1024 is about 781.25, shown as 781.3. The newline in front of "Done." makes sure
    // the line starts there and is not the tail of another.
    const ProcessResult text = pelter({"deploy", {"deploy", "blue", site().string()}}, false);
    EXPECT_NE(text.err.find("\nDone. 2/2 files uploaded (781.3 KiB), 0 errors\n"), std::string::npos) << text.err;
    // The same folder is deployed again, and the count is the full size once more: a plain deploy
    // sends files that have not changed.
    const ProcessResult json = pelter({"deploy", {"deploy", "blue", site().string()}}, true);
    EXPECT_NE(json.out.find(R"("bytes":800005,)"), std::string::npos) << json.out;
    const ProcessResult pulled = pelter({"pull", {"pull", "blue", (dir_.path() / "copy").string()}}, false);
    EXPECT_NE(pulled.err.find("\nDone. 2/2 files downloaded (781.3 KiB), 0 errors\n"), std::string::npos) << pulled.err;
}

// watch writes one object a batch, and its failure object when the folder goes.
TEST_F(PelterJsonShape, WatchBatchesAndItsEndHaveTheirShapes) {
    fs::create_directories(dir_.path() / "state");
    // Built by hand, not through pelter(), because the watch has to keep running on a terminal
    // while the test changes the folder under it.
    TerminalProcess watch = start_on_terminal(
        {"--server", server_->host(), "--port", std::to_string(server_->port()), "--user", server_->user(), "--json",
         "watch", "--debounce", "40", "live", site().string()},
        {{"QVS_PASSWORD", server_->password()}, {"XDG_STATE_HOME", (dir_.path() / "state").string()}});
    // The change below must come after the watch has begun, or it could be part of the starting
    // state and cause no batch.
    ASSERT_TRUE(wait_for_output(watch, "Watching", 20s)) << watch.seen;
    write_tree(site(), {{"index.html", "changed"}});
    // The folder may only go once a batch has been reported; removed earlier, it could end the
    // watch with no batch to check.
    ASSERT_TRUE(wait_for_output(watch, "\"cache_cleared\"", 20s)) << watch.seen;
    // Removing the watched folder is what ends the command, with status 1, so finish() has an end
    // to wait for.
    fs::remove_all(site());
    EXPECT_EQ(finish(watch), 1) << watch.seen;
    // The terminal has both streams: the objects are the lines that start with "{".
    std::string batches;
    std::string failure;
    std::size_t start = 0;
    while (start < watch.seen.size()) {
        std::size_t end = watch.seen.find('\n', start);
        // Output that does not end in a newline still gives its last line; start then passes the
        // size and the loop stops.
        if (end == std::string::npos) end = watch.seen.size();
        std::string line = watch.seen.substr(start, end - start);
        // A terminal turns "\n" into "\r\n", and the carriage return is not part of the object.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Must be tested before the plain "{" below, which a failure object also starts with; the
        // other way round it would be counted as a batch.
        if (line.starts_with("{\"error\"")) failure += line + "\n";
        else if (line.starts_with("{")) batches += line + "\n";
        start = end + 1;
    }
    EXPECT_EQ(shape_problems("watch-batch", batches), "") << watch.seen;
    EXPECT_EQ(shape_problems("failure", failure), "") << watch.seen;
}

// The checker itself: what breaks a shape is caught, so a pass means something.
TEST(JsonShapeChecker, FindsWhatDoesNotFitTheDocumentedShape) {
    struct Case {
        const char* what;
        std::string json;
    };
    // Each is the valid object from the check below with one thing wrong, apart from the last two,
    // which are no object at all.
    const Case cases[] = {
        {"a null boolean", R"({"skin":"g","status":"success","created":null})"},
        {"a field missing", R"({"skin":"g","status":"success"})"},
        {"an undocumented field", R"({"skin":"g","status":"success","created":true,"extra":1})"},
        {"a number as text", R"({"skin":1,"status":"success","created":true})"},
        {"not JSON", "{\"skin\":"},
        {"no output", ""},
    };
    // The unbroken object must pass first: a checker that rejected everything would otherwise
    // satisfy the loop below.
    EXPECT_EQ(shape_problems("create", R"({"skin":"g","status":"success","created":true})"
                                       "\n"),
              "");
    // The newline is added to every case, so "no output" reaches the checker as a single empty
    // line.
    for (const Case& c : cases) EXPECT_NE(shape_problems("create", c.json + "\n"), "") << c.what;
}

}  // namespace
}  // namespace pelter::test
