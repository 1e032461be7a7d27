// The deploy jobs against a server that breaks at each step: the job ends
// with exactly one Failed carrying the client's error, or with a Done whose
// counts add up; every file is accounted for, every file counted as uploaded
// is on the server, and the window state shows the end.
#include "apps/pelter-gui/state/app_state.hpp"
#include "fault_support.hpp"
#include "jobs/job_test_support.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <functional>
#include <map>

namespace pelter::test {
namespace {

namespace fs = std::filesystem;
using E = DeployEvent;
const Match TRANSPORT = is_transport_error;
constexpr std::uint64_t TO_THE_END = UINT64_MAX;

// Every file is over the 64K after which a store can be cut off mid-way.
const std::map<std::string, std::string> SOURCE_FILES = {
    {"index.html", std::string(100 * 1024, 'i')},
    {"css/site.css", std::string(80 * 1024, 'c')},
    {"img/logo.bin", std::string(120 * 1024, '\x7f')},
};

struct DeployCase {
    std::vector<std::string> faults;
    DeployKind kind;
    std::vector<std::string> steps;  // the events other than uploads, before the last one
    Match failure;                   // the last event's text; none: the job completes with Done
    // Files that fail, by their place in the upload order (1-based, inclusive).
    std::uint64_t first_failing = 0;
    std::uint64_t last_failing = 0;
    Match file_error{};
    std::string refused{};  // a file that fails with the server's refusal
};

const std::vector<std::string> LOGIN = {"Connecting"};
const std::vector<std::string> LISTING = {"Connecting", "LoggedIn", "ListingSkins"};
const std::vector<std::string> CREATING = {"Connecting", "LoggedIn", "ListingSkins", "CreatingSkin"};
const std::vector<std::string> WHOLE = {"Connecting", "LoggedIn", "ListingSkins", "CreatingSkin", "ClearingCache"};

// Requests on a connection: 1 opening, 2 login, 3 skin list, 4 creation,
// 5 to 7 the three stores, 8 clearing the cache.
const DeployCase AT_THE_LOGIN[] = {
    {{"close-at-login"}, DeployKind::Full, LOGIN, is(CLOSED)},
    {{"stall-after:0"}, DeployKind::Full, LOGIN, is(TIMED_OUT)},
    {{"stall-after:1"}, DeployKind::Full, LOGIN, is(TIMED_OUT)},
    {{"garbage:2"}, DeployKind::Full, LOGIN, is(NOT_UTF8)},
    {{"partial-frame:2"}, DeployKind::Full, LOGIN, is(CLOSED)},
};

const DeployCase BEFORE_THE_UPLOADS[] = {
    {{"close-at-command:list-skins"}, DeployKind::Full, LISTING, is(CLOSED)},
    {{"stall-after:2"}, DeployKind::Full, LISTING, is(TIMED_OUT)},
    {{"huge-frame:1"}, DeployKind::Full, LISTING, is(CLOSED)},
    {{"close-at-command:create-skin"}, DeployKind::Full, CREATING, is(CLOSED)},
    {{"garbage:4"}, DeployKind::Full, CREATING, is(NOT_UTF8)},
};

const DeployCase DURING_THE_UPLOADS[] = {
    {{"close-mid-upload:1"}, DeployKind::Full, WHOLE, TRANSPORT, 1, TO_THE_END, TRANSPORT},
    {{"close-mid-upload:2"}, DeployKind::Full, WHOLE, TRANSPORT, 2, TO_THE_END, TRANSPORT},
    {{"close-at-command:store-file"}, DeployKind::Full, WHOLE, TRANSPORT, 1, TO_THE_END, TRANSPORT},
    {{"partial-frame:6"}, DeployKind::Full, WHOLE, TRANSPORT, 2, TO_THE_END, TRANSPORT},
    {{"stall-after:5"}, DeployKind::Full, WHOLE, is(TIMED_OUT), 2, TO_THE_END, is(TIMED_OUT)},
    {{"garbage:6"}, DeployKind::Full, WHOLE, nullptr, 2, 2, is(NOT_UTF8)},
    {{"close-at-command:clear-cache"}, DeployKind::Full, WHOLE, is(CLOSED)},
    {{"refuse-file:css/site.css"}, DeployKind::Full, WHOLE, nullptr, 0, 0, nullptr, "css/site.css"},
    {{"refuse-file:img/logo.bin", "garbage:5"}, DeployKind::Full, WHOLE, nullptr, 1, 1, is(NOT_UTF8), "img/logo.bin"},
    {{"split-replies"}, DeployKind::Full, WHOLE, nullptr},
};

const std::vector<std::string> CREATE = {"Connecting", "LoggedIn", "CreatingSkin"};
const std::vector<std::string> CLEAR = {"Connecting", "LoggedIn", "ClearingCache"};
const DeployCase CREATE_AND_CLEAR[] = {
    {{"close-at-command:create-skin"}, DeployKind::CreateSkin, CREATE, is(CLOSED)},
    {{"stall-after:2"}, DeployKind::CreateSkin, CREATE, is(TIMED_OUT)},
    {{"garbage:3"}, DeployKind::ClearCache, CLEAR, is(NOT_UTF8)},
    {{"partial-frame:3"}, DeployKind::ClearCache, CLEAR, is(CLOSED)},
    {{"split-replies"}, DeployKind::ClearCache, CLEAR, nullptr},
};

std::string trace_of(const DeployCase& c, const std::vector<E>& events) {
    std::string text = "faults:";
    for (const auto& f : c.faults) text += " " + f;
    for (const auto& line : describe(events)) text += "\n  " + line;
    return text;
}

// The uploads: each Uploading, and the FileFailed of its file when one comes
// later (with several stores in flight, after other files' Uploading).
struct Upload {
    std::string name;
    std::uint64_t index = 0;
    std::optional<Error> error;
};

std::vector<Upload> uploads_of(const std::vector<E>& events) {
    std::vector<Upload> uploads;
    std::size_t failures = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (std::holds_alternative<E::FileFailed>(events[i].value)) ++failures;
        const auto* uploading = std::get_if<E::Uploading>(&events[i].value);
        if (uploading == nullptr) continue;
        Upload upload{uploading->name, uploading->index, std::nullopt};
        for (std::size_t j = i + 1; j < events.size() && !upload.error; ++j) {
            if (const auto* failed = std::get_if<E::FileFailed>(&events[j].value);
                failed != nullptr && failed->name == uploading->name)
                upload.error = failed->error;
        }
        EXPECT_EQ(uploading->total, SOURCE_FILES.size());
        uploads.push_back(std::move(upload));
    }
    // No file fails twice, and none fails without having been started.
    EXPECT_EQ(failures, static_cast<std::size_t>(
                            std::ranges::count_if(uploads, [](const Upload& u) { return u.error.has_value(); })));
    return uploads;
}

// What the window makes of the events: they go through the state's drain.
void check_window_state(const std::vector<E>& events, const std::string& skin_name) {
    PelterApp app;
    app.skin_name = skin_name;
    {
        auto [sender, receiver] = make_channel<E>();
        for (const E& event : events) ASSERT_TRUE(sender.send(E(event)));
        app.deploy_rx.emplace(std::move(receiver));
    }
    app.deploy_busy = true;
    EXPECT_EQ(drain_deploy_channel(app), events.size());
    EXPECT_FALSE(app.deploy_busy);
    ASSERT_TRUE(app.status.has_value());
    ASSERT_FALSE(app.log.empty());
    for (const E& event : events) {
        if (const auto* failed = std::get_if<E::FileFailed>(&event.value)) {
            const std::string line = "FAIL " + failed->name + ": " + error_text(failed->error);
            EXPECT_NE(std::find(app.log.begin(), app.log.end(), line), app.log.end()) << line;
        }
    }
    if (const auto* failed = std::get_if<E::Failed>(&events.back().value)) {
        EXPECT_EQ(app.log.back(), "ERROR: " + error_text(failed->error));
        EXPECT_EQ(*app.status, "failed: " + error_text(failed->error));
    } else if (const auto* done = std::get_if<E::Done>(&events.back().value)) {
        EXPECT_EQ(app.log.back(), "Done. " + std::to_string(done->uploaded) + "/" + std::to_string(done->total) +
                                      " files uploaded (" + std::to_string(done->bytes) + " bytes), " +
                                      std::to_string(done->errors) + " errors");
        EXPECT_EQ(*app.status, done->errors == 0 ? std::string("success")
                                                 : "completed with " + std::to_string(done->errors) + " errors");
    }
}

void check_case(const DeployCase& c, const TempDir& source) {
    DevServer server = start_faulty_server(c.faults);
    // A new skin, except for clearing a cache, which needs one the server has.
    const std::string skin = c.kind == DeployKind::ClearCache ? "quorl-blue" : "faulty";
    JobRequest settings = settings_for(server, skin,
                                       c.kind == DeployKind::Full ? source.path().string() : std::string());
    const auto events = run_job<E>([&, kind = c.kind](Sender<E> sender) { run_deploy({settings, kind}, sender); });
    SCOPED_TRACE(trace_of(c, events));
    ASSERT_FALSE(events.empty());

    // One end, last; the steps before it.
    std::vector<std::string> steps;
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        const auto& value = events[i].value;
        ASSERT_FALSE(std::holds_alternative<E::Done>(value) || std::holds_alternative<E::Failed>(value));
        const bool per_file = std::holds_alternative<E::Uploading>(value) ||
                              std::holds_alternative<E::FileFailed>(value) || std::holds_alternative<E::Stored>(value);
        if (!per_file) steps.push_back(describe(events[i]));
    }
    EXPECT_EQ(steps, c.steps);
    const auto* failed = std::get_if<E::Failed>(&events.back().value);
    const auto* done = std::get_if<E::Done>(&events.back().value);
    if (c.failure) {
        ASSERT_NE(failed, nullptr) << "the job did not fail";
        EXPECT_TRUE(c.failure(failed->error)) << ::testing::PrintToString(failed->error);
    } else {
        ASSERT_NE(done, nullptr) << "the job did not complete";
    }

    // Every file went through the loop once the loop was reached, and failed
    // exactly where the fault says.
    const std::vector<Upload> uploads = uploads_of(events);
    const bool looped = std::ranges::find(c.steps, "ClearingCache") != c.steps.end() && c.kind == DeployKind::Full;
    EXPECT_EQ(uploads.size(), looped ? SOURCE_FILES.size() : 0u);
    std::uint64_t uploaded = 0;
    std::uint64_t bytes = 0;
    for (const Upload& upload : uploads) {
        SCOPED_TRACE(upload.name);
        EXPECT_EQ(upload.index, &upload - uploads.data() + 1);
        ASSERT_TRUE(SOURCE_FILES.contains(upload.name));
        const bool in_range = upload.index >= c.first_failing && upload.index <= c.last_failing;
        if (upload.name == c.refused) {
            EXPECT_EQ(upload.error, std::optional<Error>(REFUSED));
        } else if (in_range) {
            ASSERT_TRUE(upload.error.has_value()) << "did not fail";
            EXPECT_TRUE(c.file_error(*upload.error)) << ::testing::PrintToString(*upload.error);
        } else {
            EXPECT_FALSE(upload.error.has_value()) << ::testing::PrintToString(*upload.error);
        }
        if (upload.error) continue;
        ++uploaded;
        bytes += SOURCE_FILES.at(upload.name).size();
        // Counted as uploaded: the server has it, byte for byte.
        EXPECT_EQ(read_whole(server.data_dir() / "skins" / skin / upload.name), SOURCE_FILES.at(upload.name));
    }
    if (done) {
        const std::uint64_t total = c.kind == DeployKind::Full ? SOURCE_FILES.size() : 0;
        EXPECT_EQ(done->total, total);
        EXPECT_EQ(done->uploaded, uploaded);
        EXPECT_EQ(done->uploaded + done->errors, done->total);
        EXPECT_EQ(done->errors, uploads.size() - uploaded);
        EXPECT_EQ(done->bytes, bytes);
    }
    check_window_state(events, skin);
}

template <std::size_t N>
void check_cases(const DeployCase (&cases)[N]) {
    const TempDir source;
    for (const auto& [name, content] : SOURCE_FILES) source.write(name, content);
    for (const DeployCase& c : cases) check_case(c, source);
}

// A server that stops answering mid-deploy: the file it leaves unanswered
// waits out the time-out, every later file and the cache fail at once with
// the same error. One store in flight: each file's failure follows its start
// and no request after the unanswered one reaches the server. A window of
// stores: every file has gone out before the unanswered one's wait ends, and
// each reached the server unanswered.
TEST(DeployFaults, AStalledServerFailsTheRestAtOnce) {
    const TempDir source;
    const std::vector<std::string> names = {"a.css", "b.css", "c.css", "d.css", "e.css"};
    for (const std::string& name : names) source.write(name, "body { content: '" + name + "' }\n");
    struct Case {
        RequestWindow window;
        std::size_t unanswered;
    };
    for (const Case& c : {Case{{1, DEFAULT_REQUEST_WINDOW.bytes}, 1}, Case{DEFAULT_REQUEST_WINDOW, 3}}) {
        SCOPED_TRACE(c.window.requests);
        // Requests 1 to 4: opening, login, skin list, creation; then the stores.
        DevServer server = start_faulty_server({"stall-after:6"});
        JobRequest settings = settings_for(server, "stalled", source.path().string());
        settings.in_flight = c.window;
        const auto start = std::chrono::steady_clock::now();
        const auto events = run_job<E>([&](Sender<E> sender) { run_deploy({settings, DeployKind::Full}, sender); });
        const auto took = std::chrono::steady_clock::now() - start;

        std::vector<std::string> order;  // the walk's
        for (const E& event : events)
            if (const auto* uploading = std::get_if<E::Uploading>(&event.value)) order.push_back(uploading->name);
        ASSERT_TRUE(std::ranges::is_permutation(order, names)) << ::testing::PrintToString(order);
        const std::string failed = ": " + error_text(TIMED_OUT);
        std::vector<std::string> expected = {"Connecting", "LoggedIn", "ListingSkins", "CreatingSkin"};
        // The first two files are stored (26 bytes each), the rest time out.
        const auto outcome = [&](std::size_t i) {
            return i < 2 ? "Stored " + order[i] + " 26" : "FileFailed " + order[i] + failed;
        };
        for (std::size_t i = 0; i < order.size(); ++i) {
            expected.push_back("Uploading " + order[i] + " " + std::to_string(i + 1) + "/5");
            if (c.window.requests == 1) expected.push_back(outcome(i));
        }
        if (c.window.requests > 1)
            for (std::size_t i = 0; i < order.size(); ++i) expected.push_back(outcome(i));
        expected.insert(expected.end(), {"ClearingCache", "Failed " + error_text(TIMED_OUT)});
        EXPECT_EQ(describe(events), expected);
        for (const std::string& name : {order[0], order[1]})
            EXPECT_EQ(read_whole(server.data_dir() / "skins" / "stalled" / name), "body { content: '" + name + "' }\n");
        // One wait of a second, not one per file (the sum would be six).
        EXPECT_LT(took, 3500ms);
        const std::string log = server.log_text();
        std::size_t unanswered = 0;
        for (std::size_t at = 0; (at = log.find("fault: no reply", at)) != std::string::npos; ++at) ++unanswered;
        EXPECT_EQ(unanswered, c.unanswered) << log;
    }
}

// Each group is a test of its own, so that they run side by side.
TEST(DeployFaults, AtTheLogin) { check_cases(AT_THE_LOGIN); }
TEST(DeployFaults, BeforeTheUploads) { check_cases(BEFORE_THE_UPLOADS); }
TEST(DeployFaults, DuringTheUploads) { check_cases(DURING_THE_UPLOADS); }
TEST(DeployFaults, CreateAndClearCache) { check_cases(CREATE_AND_CLEAR); }

}  // namespace
}  // namespace pelter::test
