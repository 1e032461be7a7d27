// pelter deploy --retries against a server that drops the connection in the
// middle of the uploads: the deploy connects and logs in again, sends the
// files whose stores were not confirmed, and ends with exact counts; a file
// the server refused is not sent again; with no reconnects left (or
// --retries 0) the remaining files fail as they always did. A pull and a
// verify do the same with their reads.
#include "fault_support.hpp"
#include "support/file_tree.hpp"
#include "cli/pelter_against.hpp"
#include "pelter/units.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>

namespace pelter::test {
namespace {

constexpr int FILES = 40;
// The store the server drops the connection in: a big file, so that the
// server closes while its request is still arriving.
constexpr int BROKEN_STORE = 12;
const std::string REFUSED_NAME = "page-03.html";

Tree source_files() {
    Tree tree;
    for (int i = 1; i <= FILES; ++i) {
        const std::string number = (i < 10 ? "0" : "") + std::to_string(i);
        // Every fourth file is bigger than the server reads before it closes mid-upload.
        tree["page-" + number + ".html"] = std::string(i % 4 == 0 ? 100 * 1024 : 200 + i, char('a' + i % 26));
    }
    return tree;
}

std::uint64_t bytes_of(const Tree& tree, const std::string& left_out = {}) {
    std::uint64_t bytes = 0;
    for (const auto& [name, content] : tree)
        if (name != left_out) bytes += content.size();
    return bytes;
}

// Names whose content differs between the trees, or that only one holds: the
// trees themselves are too big to be shown.
std::vector<std::string> differing_names(const Tree& expected, const Tree& actual) {
    std::set<std::string> names;
    for (const auto& [name, content] : expected)
        if (!actual.contains(name) || actual.at(name) != content) names.insert(name);
    for (const auto& [name, content] : actual)
        if (!expected.contains(name)) names.insert(name);
    return {names.begin(), names.end()};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::size_t count_lines(const std::vector<std::string>& lines, const std::function<bool(const std::string&)>& match) {
    return static_cast<std::size_t>(std::ranges::count_if(lines, match));
}

bool is_reconnect_line(const std::string& line, int attempt, int of, const std::string& delay) {
    return line.starts_with("Connection lost (") &&
           line.ends_with("); reconnecting in " + delay + " (try " + std::to_string(attempt) + " of " +
                          std::to_string(of) + ")...");
}

struct Deployed {
    ProcessResult run;
    std::vector<std::string> err;
    Tree on_server;
};

Deployed deploy_against(const std::vector<std::string>& faults, const std::vector<std::string>& options) {
    const TempDir dir;
    write_tree(dir.path() / "source", source_files());
    DevServer server = start_faulty_server(faults);
    std::vector<std::string> args = options;
    args.insert(args.end(), {"deploy", "retried", (dir.path() / "source").string()});
    Deployed deployed{pelter_against(server, args), {}, {}};
    deployed.err = lines_of(deployed.run.err);
    const auto skin = server.data_dir() / "skins" / "retried";
    if (std::filesystem::exists(skin)) deployed.on_server = read_tree(skin);
    return deployed;
}

TEST(CliRetries, AConnectionDroppedOnceIsReconnectedAndEveryFileStoredWithExactCounts) {
    const Tree source = source_files();
    const Deployed d = deploy_against({"close-mid-upload-once:" + std::to_string(BROKEN_STORE)}, {"--retries", "2"});
    EXPECT_EQ(d.run.status, 0) << d.run.err;
    EXPECT_EQ(d.run.out, "success\n") << d.run.err;
    EXPECT_EQ(differing_names(source, d.on_server), std::vector<std::string>{});
    const std::string done = "Done. " + std::to_string(FILES) + "/" + std::to_string(FILES) + " files uploaded (" +
                             size_text(bytes_of(source)) + "), 0 errors";
    EXPECT_EQ(count_lines(d.err, [&](const std::string& l) { return l == done; }), 1u) << d.run.err;
    EXPECT_EQ(count_lines(d.err, [](const std::string& l) { return is_reconnect_line(l, 1, 2, "0.5 s"); }), 1u)
        << d.run.err;
    EXPECT_EQ(count_lines(d.err, [](const std::string& l) { return l.starts_with("Connection lost"); }), 1u)
        << d.run.err;
    EXPECT_EQ(count_lines(d.err, [](const std::string& l) { return l == "Reconnected"; }), 1u) << d.run.err;
    EXPECT_EQ(count_lines(d.err, [](const std::string& l) { return l.starts_with("FAIL "); }), 0u) << d.run.err;
}

// The refused file fails once, before and after the reconnect alike; every other file is stored.
TEST(CliRetries, AFileTheServerRefusedIsNotSentAgain) {
    const Tree source = source_files();
    const std::vector<std::vector<std::string>> fault_sets = {
        {"refuse-file:" + REFUSED_NAME},
        {"refuse-file:" + REFUSED_NAME, "close-mid-upload-once:" + std::to_string(BROKEN_STORE)},
    };
    for (const auto& faults : fault_sets) {
        SCOPED_TRACE(faults.back());
        const Deployed d = deploy_against(faults, {"--retries", "2"});
        EXPECT_EQ(d.run.status, 2) << d.run.err;
        EXPECT_EQ(d.run.out, "completed with 1 errors\n") << d.run.err;
        Tree expected = source;
        expected.erase(REFUSED_NAME);
        EXPECT_EQ(differing_names(expected, d.on_server), std::vector<std::string>{});
        const std::string done = "Done. " + std::to_string(FILES - 1) + "/" + std::to_string(FILES) +
                                 " files uploaded (" + size_text(bytes_of(source, REFUSED_NAME)) + "), 1 errors";
        EXPECT_EQ(count_lines(d.err, [&](const std::string& l) { return l == done; }), 1u) << d.run.err;
        EXPECT_EQ(count_lines(d.err, [](const std::string& l) { return l.starts_with("FAIL "); }), 1u) << d.run.err;
        EXPECT_EQ(
            count_lines(d.err,
                        [](const std::string& l) { return l == "FAIL " + REFUSED_NAME + ": " + error_text(REFUSED); }),
            1u)
            << d.run.err;
        const std::size_t reconnects = faults.size() - 1;
        EXPECT_EQ(count_lines(d.err, [](const std::string& l) { return l == "Reconnected"; }), reconnects) << d.run.err;
    }
}

// No reconnect left: the files not confirmed fail, and so does every one
// after them; the connection is gone, so the cache cannot be cleared and the
// deploy fails (exit 1), as a broken connection always ended it.
TEST(CliRetries, WithoutReconnectsLeftTheRemainingFilesFail) {
    struct Case {
        const char* what;
        std::string fault;
        std::vector<std::string> options;
        std::size_t reconnects;
    };
    const Case cases[] = {
        {"--retries 0 keeps the one connection",
         "close-mid-upload-once:" + std::to_string(BROKEN_STORE),
         {"--retries", "0"},
         0},
        {"a server that drops every connection uses them up",
         "close-mid-upload:" + std::to_string(BROKEN_STORE),
         {"--retries", "2"},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Deployed d = deploy_against({c.fault}, c.options);
        EXPECT_EQ(d.run.status, 1) << d.run.err;
        EXPECT_EQ(d.run.out, "");
        ASSERT_GE(d.err.size(), 2u);
        EXPECT_EQ(d.err[d.err.size() - 2], "Clearing cache...") << d.run.err;
        EXPECT_TRUE(d.err.back().starts_with("error: ")) << d.run.err;
        EXPECT_EQ(count_lines(d.err, [](const std::string& l) { return l == "Reconnected"; }), c.reconnects)
            << d.run.err;
        EXPECT_EQ(count_lines(d.err, [](const std::string& l) { return l.starts_with("Connection lost"); }),
                  c.reconnects)
            << d.run.err;
        if (c.reconnects == 2) {
            EXPECT_EQ(count_lines(d.err, [](const std::string& l) { return is_reconnect_line(l, 2, 2, "1 s"); }), 1u)
                << d.run.err;
        }
        // Each file failed at most once; the others are on the server.
        std::set<std::string> failed;
        for (const std::string& line : d.err) {
            if (!line.starts_with("FAIL ")) continue;
            const std::string name = line.substr(5, line.find(':') - 5);
            EXPECT_TRUE(failed.insert(name).second) << name << " failed twice";
        }
        EXPECT_GT(failed.size(), 0u);
        for (const auto& [name, content] : source_files()) {
            if (!failed.contains(name)) {
                EXPECT_EQ(d.on_server.count(name), 1u) << name;
            }
        }
    }
}

// A pull and a verify whose connection the server drops in the middle of
// the reads: each file is read again on a new connection, or fails when no
// reconnect is left; every count stays exact.
struct ReadRun {
    ProcessResult run;
    std::vector<std::string> err;
    Tree pulled;
};

// The server holds the source tree as skin "retried"; its fourth read (the
// fifth command after the file list) is where it closes the first connection.
ReadRun read_against(const std::string& command, const std::vector<std::string>& retries) {
    const TempDir dir;
    write_tree(dir.path() / "source", source_files());
    DevServerOptions options;
    options.import_skins = {{"retried", dir.path() / "source"}};
    options.extra_args = {"--fault", "close-at-command-once:5"};
    DevServer server = DevServer::start(options);
    std::vector<std::string> args = retries;
    const auto folder = dir.path() / (command == "pull" ? "pulled" : "source");
    args.insert(args.end(), {command, "retried", folder.string()});
    ReadRun read{pelter_against(server, args), {}, {}};
    read.err = lines_of(read.run.err);
    if (command == "pull" && std::filesystem::exists(folder)) read.pulled = read_tree(folder);
    return read;
}

TEST(CliRetries, PullAndVerifyReadAgainWhatTheBrokenConnectionLeftUnanswered) {
    const Tree source = source_files();
    const std::string pulled_all = "Done. " + std::to_string(FILES) + "/" + std::to_string(FILES) +
                                   " files downloaded (" + size_text(bytes_of(source)) + "), 0 errors";
    const std::string verified_all = std::to_string(FILES) + "/" + std::to_string(FILES) +
                                     " files match, 0 differ, 0 missing, 0 server-only, 0 failed";
    for (const std::string command : {"pull", "verify"}) {
        SCOPED_TRACE(command);
        const ReadRun r = read_against(command, {"--retries", "2"});
        EXPECT_EQ(r.run.status, 0) << r.run.err;
        EXPECT_EQ(count_lines(r.err, [](const std::string& l) { return is_reconnect_line(l, 1, 2, "0.5 s"); }), 1u)
            << r.run.err;
        EXPECT_EQ(count_lines(r.err, [](const std::string& l) { return l == "Reconnected"; }), 1u) << r.run.err;
        EXPECT_EQ(count_lines(r.err, [](const std::string& l) { return l.starts_with("FAIL "); }), 0u) << r.run.err;
        if (command == "pull") {
            EXPECT_EQ(differing_names(source, r.pulled), std::vector<std::string>{});
            EXPECT_EQ(count_lines(r.err, [&](const std::string& l) { return l == pulled_all; }), 1u) << r.run.err;
        } else {
            EXPECT_NE(r.run.out.find(verified_all), std::string::npos) << r.run.out;
        }
    }
}

TEST(CliRetries, PullAndVerifyWithoutReconnectsFailTheUnansweredReads) {
    for (const std::string command : {"pull", "verify"}) {
        SCOPED_TRACE(command);
        const ReadRun r = read_against(command, {"--retries", "0"});
        EXPECT_EQ(r.run.status, 2) << r.run.err << r.run.out;
        EXPECT_EQ(count_lines(r.err, [](const std::string& l) { return l.starts_with("Connection lost"); }), 0u)
            << r.run.err;
        // At most the three files read before the close were answered (the
        // server's close may cut their replies off too); each other file
        // failed once, and every file is either pulled or failed.
        std::set<std::string> failed;
        const std::string& text = command == "pull" ? r.run.err : r.run.out;
        for (const std::string& line : lines_of(text)) {
            if (!line.starts_with("FAIL ")) continue;
            EXPECT_TRUE(failed.insert(line.substr(5, line.find(':') - 5)).second) << line;
        }
        EXPECT_GE(failed.size(), static_cast<std::size_t>(FILES - 3)) << text;
        if (command == "pull") {
            EXPECT_EQ(failed.size() + r.pulled.size(), static_cast<std::size_t>(FILES)) << text;
            for (const auto& [name, content] : r.pulled) EXPECT_FALSE(failed.contains(name)) << name;
        }
    }
}

}  // namespace
}  // namespace pelter::test
