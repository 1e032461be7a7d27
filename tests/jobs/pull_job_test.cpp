// The pull job against the development server: its events from the connect to
// the end, the files it writes, its exact counts and its failures, and what it
// does to local files already there (kept when they differ, unless forced;
// nothing at all in a dry run).
#include "job_test_support.hpp"
#include "engine/pull_job.hpp"
#include "pelter/base64.hpp"
#include "shipped_skin_server.hpp"
#include "support/scripted_peer.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

namespace pelter {
namespace {

using Lines = std::vector<std::string>;

std::string describe(const PullEvent& event) {
    using E = PullEvent;
    struct Visitor {
        std::string operator()(const E::Connecting&) const { return "Connecting"; }
        std::string operator()(const E::LoggedIn&) const { return "LoggedIn"; }
        std::string operator()(const E::Listing&) const { return "Listing"; }
        std::string operator()(const E::Listed& e) const { return "Listed " + std::to_string(e.files); }
        std::string operator()(const E::Reading& e) const {
            return "Reading " + e.name + " " + std::to_string(e.index) + "/" + std::to_string(e.total);
        }
        std::string operator()(const E::Written& e) const {
            static constexpr const char* OUTCOMES[] = {"", " (unchanged)", " (overwritten)", " (kept?)"};
            return "Written " + e.name + " " + std::to_string(e.bytes) + OUTCOMES[static_cast<int>(e.outcome)];
        }
        std::string operator()(const E::Kept& e) const { return "Kept " + e.name; }
        std::string operator()(const E::FileFailed& e) const {
            return "FileFailed " + e.name + ": " + error_text(e.error);
        }
        std::string operator()(const E::Done& e) const {
            return "Done " + std::to_string(e.written) + "/" + std::to_string(e.total) + " " + std::to_string(e.bytes) +
                   " bytes " + std::to_string(e.errors) + " errors" +
                   (e.kept > 0 ? " " + std::to_string(e.kept) + " kept" : "");
        }
        std::string operator()(const E::Failed& e) const { return "Failed " + error_text(e.error); }
        std::string operator()(const E::Reconnecting& e) const {
            return "Reconnecting " + std::to_string(e.attempt) + "/" + std::to_string(e.of);
        }
        std::string operator()(const E::Reconnected&) const { return "Reconnected"; }
        std::string operator()(const E::Stopped& e) const {
            return "Stopped after " + (*this)(e.counts) + ", " + std::to_string(e.unanswered) + " unanswered " +
                   std::to_string(e.not_read) + " not read";
        }
    };
    return std::visit(Visitor{}, event.value);
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class PullJob : public test::ShippedSkinServer {
protected:
    // Runs the job on a worker thread, as the command line does; its events described.
    static Lines pull(JobRequest settings, const std::filesystem::path& dir, PullRule rule = {},
                      std::vector<std::string> only = {}) {
        auto [sender, receiver] = make_channel<PullEvent>();
        std::thread worker([request = PullRequest{std::move(settings), dir.string(), rule, std::move(only)},
                            sender = std::move(sender)] { run_pull(request, sender); });
        const auto events = test::receive_all(receiver);
        worker.join();
        Lines lines;
        std::ranges::transform(events, std::back_inserter(lines), [](const PullEvent& e) { return describe(e); });
        return lines;
    }
};

// One read in flight: each file's outcome comes before the next file's start.
TEST_F(PullJob, ReportsEachFileWrittenAndTheExactCounts) {
    test::TempDir target;
    JobRequest one_at_a_time = settings();
    one_at_a_time.in_flight = RequestWindow{.requests = 1, .bytes = DEFAULT_REQUEST_WINDOW.bytes};
    EXPECT_EQ(pull(one_at_a_time, target.path() / "out"),
              (Lines{"Connecting", "LoggedIn", "Listing", "Listed 3", "Reading css/site.css 1/3",
                     "Written css/site.css 6", "Reading img/logo.bin 2/3", "Written img/logo.bin 6",
                     "Reading index.html 3/3", "Written index.html 9", "Done 3/3 21 bytes 0 errors"}));
    for (const char* name : {"index.html", "css/site.css", "img/logo.bin"})
        EXPECT_EQ(read_text(target.path() / "out" / name), read_text(source_->path() / name)) << name;
}

// A symbolic link inside the folder is refused, not followed; the other files
// are written all the same and the end counts the failure.
TEST_F(PullJob, AFileThatFailsIsCountedAndTheOthersAreWritten) {
    test::TempDir target;
    test::TempDir elsewhere;
    std::filesystem::create_symlink(elsewhere.path(), target.path() / "css");
    const Lines events = pull(settings(), target.path());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "Done 2/3 15 bytes 1 errors");
    EXPECT_EQ(std::ranges::count(events, "FileFailed css/site.css: refused: 'css' is a symbolic link"), 1);
    EXPECT_EQ(std::ranges::count(events, "Written index.html 9"), 1);
    EXPECT_EQ(std::ranges::count(events, "Written img/logo.bin 6"), 1);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

// A folder the operator has worked in: css/site.css edited, index.html as
// the server has it, img/logo.bin not there. Each rule's events, its counts,
// and what the folder holds afterwards.
TEST_F(PullJob, ALocalCopyThatDiffersIsKeptUnlessForcedAndADryRunWritesNothing) {
    struct Case {
        std::string what;
        PullRule rule;
        Lines file_events;  // Written and Kept, in the listing's order
        std::string done;
        std::string site_css_after;
        bool logo_after;
    };
    const std::vector<Case> cases{
        {"kept",
         {},
         {"Kept css/site.css", "Written img/logo.bin 6", "Written index.html 9 (unchanged)"},
         "Done 2/3 15 bytes 0 errors 1 kept",
         "mine",
         true},
        {"forced",
         {.force = true},
         {"Written css/site.css 6 (overwritten)", "Written img/logo.bin 6", "Written index.html 9 (unchanged)"},
         "Done 3/3 21 bytes 0 errors",
         "body{}",
         true},
        {"dry run",
         {.dry_run = true},
         {"Kept css/site.css", "Written img/logo.bin 6", "Written index.html 9 (unchanged)"},
         "Done 2/3 15 bytes 0 errors 1 kept",
         "mine",
         false},
        {"forced dry run",
         {.force = true, .dry_run = true},
         {"Written css/site.css 6 (overwritten)", "Written img/logo.bin 6", "Written index.html 9 (unchanged)"},
         "Done 3/3 21 bytes 0 errors",
         "mine",
         false},
    };
    for (const Case& c : cases) {
        test::TempDir target;
        target.write("css/site.css", "mine");
        target.write("index.html", "<p>hi</p>");
        const Lines events = pull(settings(), target.path(), c.rule);
        Lines file_events;
        std::ranges::copy_if(events, std::back_inserter(file_events),
                             [](const std::string& e) { return e.starts_with("Written") || e.starts_with("Kept"); });
        EXPECT_EQ(file_events, c.file_events) << c.what;
        ASSERT_FALSE(events.empty()) << c.what;
        EXPECT_EQ(events.back(), c.done) << c.what;
        EXPECT_EQ(read_text(target.path() / "css/site.css"), c.site_css_after) << c.what;
        EXPECT_EQ(std::filesystem::exists(target.path() / "img"), c.logo_after) << c.what;
    }

    // A dry run into a folder that is not there makes none, and every file would be new.
    test::TempDir parent;
    const Lines events = pull(settings(), parent.path() / "not-yet", {.dry_run = true});
    EXPECT_EQ(std::ranges::count_if(events, [](const std::string& e) { return e.starts_with("Written"); }), 3);
    EXPECT_EQ(events.back(), "Done 3/3 21 bytes 0 errors");
    EXPECT_FALSE(std::filesystem::exists(parent.path() / "not-yet"));
}

// A pull of named files reads just those: the window's overwrite of the files
// a pull kept touches no other local file. A name the server no longer lists
// is a file not written.
TEST_F(PullJob, APullOfNamedFilesTouchesNoOtherFile) {
    test::TempDir target;
    target.write("css/site.css", "mine");
    target.write("index.html", "edited since");
    const Lines events = pull(settings(), target.path(), {.force = true}, {"css/site.css", "gone.txt"});
    EXPECT_EQ(std::ranges::count(events, "Listed 1"), 1) << testing::PrintToString(events);
    EXPECT_EQ(std::ranges::count(events, "Written css/site.css 6 (overwritten)"), 1);
    EXPECT_EQ(std::ranges::count_if(events, [](const std::string& e) { return e.starts_with("Reading"); }), 1);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "Done 1/2 6 bytes 1 errors");
    EXPECT_EQ(read_text(target.path() / "css/site.css"), "body{}");
    EXPECT_EQ(read_text(target.path() / "index.html"), "edited since");
    EXPECT_FALSE(std::filesystem::exists(target.path() / "img"));
}

// A failure before the first file ends the pull with Failed and writes nothing.
TEST_F(PullJob, AFailureBeforeTheFilesIsTheLastEvent) {
    test::RefusingPort refusing;
    struct Case {
        std::string what;
        JobRequest settings;
        Lines before_failure;
        std::string failure_start;
    };
    JobRequest no_server = settings();
    no_server.port = refusing.port();
    const std::vector<Case> cases{
        {"no such skin", settings("no-such-skin"), {"Connecting", "LoggedIn", "Listing"}, "Failed server error: "},
        {"connection refused", no_server, {"Connecting"}, "Failed "},
    };
    for (const Case& c : cases) {
        test::TempDir target;
        Lines events = pull(c.settings, target.path() / "out");
        ASSERT_EQ(events.size(), c.before_failure.size() + 1) << c.what;
        EXPECT_TRUE(events.back().starts_with(c.failure_start)) << c.what << ": " << events.back();
        events.pop_back();
        EXPECT_EQ(events, c.before_failure) << c.what;
        EXPECT_TRUE(std::filesystem::is_empty(target.path() / "out")) << c.what;
    }

    test::TempDir target;
    target.write("in-the-way", "a file where the folder should be");
    const Lines events = pull(settings(), target.path() / "in-the-way");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].starts_with("Failed mkdir ")) << events[0];
}

// [SECTION] A big file pulled a piece at a time, against a server that cuts
// its reply short: a hostile peer on a real socket, and the real server.

using namespace std::chrono_literals;

// The names in a folder and below it, sorted.
Lines names_in(const std::filesystem::path& dir) {
    Lines names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        names.push_back(std::filesystem::relative(entry.path(), dir).string());
    std::ranges::sort(names);
    return names;
}

std::string big_content(std::size_t size) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131) ^ (i >> 9));
    return content;
}

// The file a peer serves, and its read reply: the result message, then the response.
struct ServedFile {
    std::string name = "media/big.bin";
    std::string content = big_content(96 * 1024);

    std::string data() const {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(content.data());
        return base64_encode(std::span(bytes, content.size()));
    }
    std::string result_message(std::string_view id) const {
        return test::msg(test::cli_result_message(id, "[" + data() + "]"));
    }
    std::string reply(std::string_view id) const { return result_message(id) + test::msg(test::response(id)); }
};

// The reply's bytes go out in pieces of this size, a pause apart, so that
// they arrive in several reads.
constexpr std::size_t PEER_PIECE = 16 * 1024;

// How a peer sends a reply: pieces of `bytes`, `pause` apart.
struct Pace {
    std::size_t bytes = PEER_PIECE;
    std::chrono::milliseconds pause = 5ms;
};

test::PeerAnswer in_pieces(std::string_view bytes, bool close, Pace pace = {}) {
    test::PeerAnswer answer{{}, close, pace.pause};
    for (std::size_t at = 0; at < bytes.size(); at += pace.bytes)
        answer.pieces.emplace_back(bytes.substr(at, pace.bytes));
    return answer;
}

// A peer that logs in, lists `file` and answers its read with the reply's
// first `cut` bytes and then closes (or, without `close`, falls silent), on
// its first `cutting` connections; on later ones it sends the whole reply.
// Request 0 of a connection is the opening, 1 the login; then come the
// listing and the read on the first, the read alone on a reconnect.
test::ScriptedPeer::Script serving(const ServedFile& file, std::size_t cut, int cutting, bool close = true,
                                   Pace pace = {}) {
    return [&file, cut, cutting, close, pace, connection = 0](std::size_t index, const std::string& request) mutable {
        const std::string id = test::request_id(request);
        if (index == 0) ++connection;
        const bool listing_turn = connection == 1 && index == 2;
        const bool read_turn = index == (connection == 1 ? 3u : 2u);
        if (listing_turn) {
            const std::string listing = "{\"" + file.name + "\"={STFileSize=#" + std::to_string(file.content.size()) +
                                        ";};}";
            return test::messages({test::cli_result_message(id, listing), test::response(id)});
        }
        if (read_turn) {
            const std::string reply = file.reply(id);
            if (connection <= cutting) return in_pieces(std::string_view(reply).substr(0, cut), close, pace);
            return in_pieces(reply, false, pace);
        }
        return test::messages({test::response(id)});
    };
}

JobRequest peer_settings(const test::ScriptedPeer& peer, unsigned retries) {
    return JobRequest{.skin_name = "s",
                      .source_dir = {},
                      .server = peer.host(),
                      .user = "admin",
                      .password = "pw",
                      .port = peer.port(),
                      .timeouts = Timeouts{.connect = 5s, .receive = 10s, .send = 5s},
                      .retries = retries};
}

Lines pull_with(const PullRequest& request, std::stop_token stop = {}) {
    Lines lines;
    run_pull(request, EventSink<PullEvent>([&lines](const PullEvent& event) { lines.push_back(describe(event)); }),
             stop);
    return lines;
}

// Where the reply is cut, as an offset into it.
struct CutPoint {
    const char* where;
    std::size_t (*offset)(const std::string& reply);
};

// A reply cut anywhere leaves nothing of its file: no file under its name,
// no temporary file, and the file is not counted as written. A reconnect
// reads it again from the start and writes it whole.
TEST(PullCutShort, AReplyCutAnywhereLeavesNothingAndAReReadWritesItWhole) {
    const ServedFile file;
    const std::string reply = file.reply("4");
    const std::size_t data_start = reply.find('[') + 1;
    const std::size_t data_end = reply.find(']');
    ASSERT_GT(data_end - data_start, 4 * PEER_PIECE);
    const CutPoint cuts[] = {
        {"before the data", [](const std::string& r) { return r.find('['); }},
        {"inside the first piece", [](const std::string&) { return PEER_PIECE / 2; }},
        {"exactly at a piece boundary", [](const std::string&) { return 2 * PEER_PIECE; }},
        {"inside a later piece", [](const std::string&) { return 3 * PEER_PIECE + 777; }},
        {"just before the end of the data", [](const std::string& r) { return r.find(']') - 1; }},
        {"after the data, before the closing tag", [](const std::string& r) { return r.find(']') + 1; }},
        {"after the result, before the response", [](const std::string& r) { return r.find('\0') + 1; }},
    };
    for (const CutPoint& cut : cuts) {
        for (const unsigned retries : {0u, 1u}) {
            SCOPED_TRACE(std::string(cut.where) + (retries > 0 ? ", read again" : ", no reconnect"));
            test::ScriptedPeer peer(serving(file, cut.offset(reply), 1));
            ASSERT_TRUE(peer.ok());
            test::TempDir target;
            const Lines events = pull_with(PullRequest{peer_settings(peer, retries), target.path().string()});
            ASSERT_FALSE(events.empty());
            if (retries == 0) {
                EXPECT_EQ(events.back(), "Done 0/1 0 bytes 1 errors") << testing::PrintToString(events);
                EXPECT_EQ(std::ranges::count_if(events, [](const std::string& e) { return e.starts_with("Written"); }),
                          0);
                EXPECT_EQ(names_in(target.path()), Lines{});
            } else {
                EXPECT_EQ(events.back(), "Done 1/1 98304 bytes 0 errors") << testing::PrintToString(events);
                EXPECT_EQ(std::ranges::count(events, "Reconnected"), 1);
                EXPECT_EQ(names_in(target.path()), (Lines{"media", "media/big.bin"}));
                EXPECT_TRUE(read_text(target.path() / file.name) == file.content);
            }
        }
    }
}

// A read written into its file as it comes is bounded neither by the
// message limit nor by the reply time-out as a whole: a reply longer than
// both, that keeps coming, is taken whole; one that only drips fails at the
// time-out, leaving nothing.
TEST(PullCutShort, AReplyThatKeepsComingIsTakenPastTheLimitsADripIsNot) {
    const ServedFile file;  // 96 KiB, 128 KiB of Base64
    struct Case {
        const char* what;
        Pace pace;
        bool written;
    };
    const Case cases[] = {
        {"16 KiB every 120 ms, 1 s in all", {PEER_PIECE, 120ms}, true},
        {"64 bytes every 120 ms", {64, 120ms}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::ScriptedPeer peer(serving(file, 0, 0, false, c.pace));
        ASSERT_TRUE(peer.ok());
        test::TempDir target;
        JobRequest settings = peer_settings(peer, 0);
        settings.timeouts.receive = 500ms;
        settings.timeouts.max_reply = 64 * 1024;
        const Lines events = pull_with(PullRequest{settings, target.path().string()});
        ASSERT_FALSE(events.empty());
        if (c.written) {
            EXPECT_EQ(events.back(), "Done 1/1 98304 bytes 0 errors") << testing::PrintToString(events);
            EXPECT_TRUE(read_text(target.path() / file.name) == file.content);
        } else {
            EXPECT_EQ(events.back(), "Done 0/1 0 bytes 1 errors") << testing::PrintToString(events);
            EXPECT_EQ(names_in(target.path()), Lines{});
        }
    }
}

// The reply's data is in a temporary file while the rest of it is still on
// its way (nothing shows under its name yet); a stop then leaves nothing.
TEST(PullCutShort, AFileIsWrittenAsItsReplyArrivesAndAStopLeavesNothing) {
    const ServedFile file;
    const std::string reply = file.reply("4");
    // The result's first half, then silence.
    test::ScriptedPeer peer(serving(file, reply.size() / 2, 1, false));
    ASSERT_TRUE(peer.ok());
    test::TempDir target;
    std::stop_source stop;
    Lines events;
    std::thread worker([&] {
        events = pull_with(PullRequest{peer_settings(peer, 0), target.path().string()}, stop.get_token());
    });
    // A temporary file of the pull's own holds the data that has come so far.
    std::uintmax_t seen = 0;
    for (auto until = std::chrono::steady_clock::now() + 10s; seen == 0 && std::chrono::steady_clock::now() < until;) {
        for (const auto& entry : std::filesystem::directory_iterator(target.path()))
            if (entry.path().filename().string().ends_with(".part")) seen = entry.file_size();
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_GT(seen, 0u);
    EXPECT_FALSE(std::filesystem::exists(target.path() / file.name));
    stop.request_stop();
    worker.join();
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back().starts_with("Stopped after Done 0/1 0 bytes 0 errors")) << events.back();
    EXPECT_EQ(names_in(target.path()), Lines{});
}

// A big pull from the real server, which cuts nothing: the bytes come
// through exactly, and only the file is left.
TEST(PullCutShort, ABigFileFromTheRealServerComesThroughExactly) {
    test::TempDir skin;
    const std::string content = big_content(3 * 1024 * 1024 + 7);
    skin.write("media/big.bin", content);
    skin.write("index.html", "<p>hi</p>");
    test::DevServerOptions options;
    options.import_skins = {{"big", skin.path()}};
    const auto server = test::DevServer::start(options);
    test::TempDir target;
    const Lines events = pull_with(PullRequest{JobRequest{.skin_name = "big",
                                                          .source_dir = {},
                                                          .server = server.host(),
                                                          .user = server.user(),
                                                          .password = server.password(),
                                                          .port = server.port()},
                                               target.path().string()});
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "Done 2/2 " + std::to_string(content.size() + 9) + " bytes 0 errors");
    EXPECT_TRUE(read_text(target.path() / "media/big.bin") == content);
    EXPECT_EQ(names_in(target.path()), (Lines{"index.html", "media", "media/big.bin"}));

    // A dry run compares the big file with its local copy as it arrives,
    // and writes nothing.
    std::string last_byte_changed = content;
    last_byte_changed.back() ^= 1;
    struct Case {
        const char* what;
        std::optional<std::string> local;
        std::string event;
    };
    const std::string written = "Written media/big.bin " + std::to_string(content.size());
    const Case cases[] = {
        {"the same bytes", content, written + " (unchanged)"},
        {"the last byte changed", last_byte_changed, "Kept media/big.bin"},
        {"a byte short", content.substr(1), "Kept media/big.bin"},
        {"a byte more", content + "x", "Kept media/big.bin"},
        {"none", std::nullopt, written},
    };
    for (const Case& c : cases) {
        test::TempDir local;
        if (c.local) local.write("media/big.bin", *c.local);
        const Lines before = names_in(local.path());
        const Lines dry = pull_with(PullRequest{.job = JobRequest{.skin_name = "big",
                                                                  .source_dir = {},
                                                                  .server = server.host(),
                                                                  .user = server.user(),
                                                                  .password = server.password(),
                                                                  .port = server.port()},
                                                .dir = local.path().string(),
                                                .rule = {.dry_run = true}});
        EXPECT_EQ(std::ranges::count(dry, c.event), 1) << c.what << ": " << testing::PrintToString(dry);
        EXPECT_EQ(names_in(local.path()), before) << c.what;
        EXPECT_TRUE(!c.local || read_text(local.path() / "media/big.bin") == *c.local) << c.what;
    }
}

}  // namespace
}  // namespace pelter
