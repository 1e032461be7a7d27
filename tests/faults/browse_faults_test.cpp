// The browse and defaults jobs against a server that breaks: each sends
// exactly one event, a Failed with the client's error or the right result,
// and the window state logs the error and keeps its earlier results.
#include "apps/pelter-gui/state/app_state.hpp"
#include "fault_support.hpp"
#include "jobs/job_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace pelter::test {
namespace {

namespace fs = std::filesystem;

// The trace prints these values as plain numbers, from 0 for ListSkins to 4 for SetDefault, so a
// new job added in the middle renumbers those after it.
enum class Job { ListSkins, ListFiles, ReadFile, LoadDefaults, SetDefault };

// The switch has no default: a job without a case here would return with its sender dropped and no
// event sent, and the count in check_cases would catch it.
void run(Job job, Sender<JobEvent> events, JobRequest settings) {
    switch (job) {
        case Job::ListSkins: return run_list_skins_job(std::move(events), std::move(settings));
        case Job::ListFiles: return run_list_files_job(std::move(events), std::move(settings));
        case Job::ReadFile: return run_read_file_job(std::move(events), "index.html", std::move(settings));
        case Job::LoadDefaults: return run_load_defaults_job(std::move(events), std::move(settings));
        case Job::SetDefault:
            return run_set_default_job(std::move(events), "quorl-blue", "a.example", std::move(settings));
    }
}

using Check = std::function<void(const JobEvent&)>;

// The tables below copy this check while they are being initialised, so it must stay defined above
// them. A failed ASSERT returns from the lambda alone; the caller still goes on to the window
// check.
const Check SAMPLE_SKINS = [](const JobEvent& event) {
    const auto* skins = std::get_if<JobEvent::Skins>(&event.value);
    ASSERT_NE(skins, nullptr);
    EXPECT_EQ(skins->names, std::vector<std::string>{"quorl-blue"});
};

// The expected list comes from the sample folder on disk, so that files added there need no change
// here. Directory iteration has no fixed order, hence the sort; the job's own list is compared
// index by index and so must arrive sorted by name.
const Check SAMPLE_FILES = [](const JobEvent& event) {
    const auto* files = std::get_if<JobEvent::Files>(&event.value);
    ASSERT_NE(files, nullptr);
    std::vector<SkinFile> expected;
    for (const auto& entry : fs::recursive_directory_iterator(sample_skin_dir())) {
        if (!entry.is_regular_file()) continue;
        // Names are relative to the skin folder and use forward slashes on every platform, as in
        // "css/site.css".
        expected.push_back({fs::relative(entry.path(), sample_skin_dir()).generic_string(), entry.file_size()});
    }
    std::ranges::sort(expected, {}, &SkinFile::name);
    // Fatal, because the loop below indexes both lists by the expected size.
    ASSERT_EQ(files->files.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(files->files[i].name, expected[i].name);
        EXPECT_EQ(files->files[i].size, expected[i].size);
    }
};

const Check SAMPLE_INDEX = [](const JobEvent& event) {
    const auto* content = std::get_if<JobEvent::FileContent>(&event.value);
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(content->name, "index.html");
    const std::string expected = read_whole(sample_skin_dir() / "index.html");
    EXPECT_EQ(std::string(content->bytes.begin(), content->bytes.end()), expected);
};

// The defaults, with the skin list as the server gave it (or empty when reading it failed).
Check defaults_with_skins(std::vector<std::string> skins) {
    // The list is captured by value, since the parameter is gone by the time the check runs.
    return [skins](const JobEvent& event) {
        const auto* defaults = std::get_if<JobEvent::Defaults>(&event.value);
        ASSERT_NE(defaults, nullptr);
        EXPECT_EQ(defaults->defaults.skins, skins);
        const std::vector<DomainSkin> domains = {{"a.example", std::nullopt}, {"b.example", std::nullopt}};
        EXPECT_EQ(defaults->defaults.domains, domains);
    };
}

// Each row sets either failure or result. A row with neither would call an empty std::function,
// which throws.
struct BrowseCase {
    Job job;
    std::vector<std::string> faults;
    Match failure;   // the Failed text; none: the job succeeds
    Check result{};  // what the result must be
};

// Requests: 1 opening, 2 login, then the commands: for the defaults 3 the
// server's default, 4 the skin list, 5 the domains, 6 and 7 each domain's
// default. Setting a default reads the defaults on a second connection,
// which counts from 1 again.
const BrowseCase LIST_SKINS[] = {
    {Job::ListSkins, {"close-at-login"}, is(CLOSED)},           {Job::ListSkins, {"stall-after:0"}, is(TIMED_OUT)},
    {Job::ListSkins, {"garbage:1", "garbage:2"}, is(NOT_UTF8)}, {Job::ListSkins, {"garbage:3"}, is(NOT_UTF8)},
    {Job::ListSkins, {"partial-frame:3"}, is(CLOSED)},          {Job::ListSkins, {"huge-frame:1"}, is(CLOSED)},
    {Job::ListSkins, {"split-replies"}, nullptr, SAMPLE_SKINS},
};

// Request 3 is the first command after the login, so "garbage:3" spoils the answer to the read
// itself, while "stall-after:2" lets the login through and leaves the command unanswered.
const BrowseCase FILES[] = {
    {Job::ListFiles, {"close-at-command:list-files"}, is(CLOSED)},
    {Job::ListFiles, {"stall-after:2"}, is(TIMED_OUT)},
    {Job::ListFiles, {"split-replies"}, nullptr, SAMPLE_FILES},
    {Job::ReadFile, {"close-at-command:read-file"}, is(CLOSED)},
    {Job::ReadFile, {"garbage:3"}, is(NOT_UTF8)},
    {Job::ReadFile, {"partial-frame:3"}, is(CLOSED)},
    {Job::ReadFile, {"split-replies"}, nullptr, SAMPLE_INDEX},
};

// An unreadable skin list ("garbage:4") is tolerated and gives empty skins, but a connection
// closed at that command still fails the job. "stall-after:4" lets the skin list through, so the
// domains, request 5, time out. In the last row the setting has gone through and only the reading
// back breaks, which must still be reported as a failure.
const BrowseCase DEFAULTS[] = {
    {Job::LoadDefaults, {"close-at-command:get-server-skin"}, is(CLOSED)},
    {Job::LoadDefaults, {"close-at-command:list-domains"}, is(CLOSED)},
    {Job::LoadDefaults, {"close-at-command:list-skins"}, is_transport_error},
    {Job::LoadDefaults, {"stall-after:4"}, is(TIMED_OUT)},
    {Job::LoadDefaults, {"garbage:4"}, nullptr, defaults_with_skins({})},
    {Job::LoadDefaults, {"split-replies"}, nullptr, defaults_with_skins({"quorl-blue"})},
    {Job::SetDefault, {"close-at-command:set-domain-skin"}, is(CLOSED)},
    {Job::SetDefault, {"stall-after:2"}, is(TIMED_OUT)},
    {Job::SetDefault, {"close-at-command:list-domains"}, is(CLOSED)},
};

// For example, ReadFile with one fault gives "job 2, faults: garbage:3".
std::string trace_of(const BrowseCase& c) {
    std::string text = "job " + std::to_string(static_cast<int>(c.job)) + ", faults:";
    for (const auto& f : c.faults) text += " " + f;
    return text;
}

// The window applies the event through its drain; a failure keeps the results.
void check_window_state(const JobEvent& event) {
    PelterApp app;
    // Earlier results are put in first, so that a failure that wiped or replaced them would show.
    app.skins = {"earlier"};
    app.files = {{"earlier.css", 1}};
    app.viewed_file = ViewedFile{"earlier.css", "x"};
    {
        // The sender ends with this block, so the drain meets one queued event and a channel with
        // no sender left.
        auto [sender, receiver] = make_channel<JobEvent>();
        ASSERT_TRUE(sender.send(JobEvent(event)));
        app.browse_rx.emplace(std::move(receiver));
    }
    // Set by hand because no job was started through the window; the drain has to clear it after a
    // failure as well as a success.
    app.browse_busy = true;
    EXPECT_EQ(drain_browse_channel(app), 1u);
    EXPECT_FALSE(app.browse_busy);
    ASSERT_EQ(app.log.size(), 1u);
    if (const auto* failed = std::get_if<JobEvent::Failed>(&event.value)) {
        EXPECT_EQ(app.log.back(), "ERROR: " + error_text(failed->error));
        EXPECT_EQ(app.skins, std::vector<std::string>{"earlier"});
        EXPECT_EQ(app.files.size(), 1u);
        ASSERT_TRUE(app.viewed_file.has_value());
        EXPECT_EQ(app.viewed_file->name, "earlier.css");
        EXPECT_FALSE(app.defaults.has_value());
    } else {
        // The result itself was already compared by the row's check, so here only the log line
        // matters.
        EXPECT_FALSE(app.log.back().starts_with("ERROR: ")) << app.log.back();
    }
}

// Taking the array by reference lets N be deduced, so tables of different lengths need no size
// argument.
template <std::size_t N>
void check_cases(const BrowseCase (&cases)[N]) {
    for (const BrowseCase& c : cases) {
        SCOPED_TRACE(trace_of(c));
        // A new server for each row keeps one row's faults and request counts out of the next.
        DevServer server = start_faulty_server(c.faults);
        const JobRequest settings = settings_for(server, "quorl-blue");
        const auto events = run_job<JobEvent>(
            [&, job = c.job](Sender<JobEvent> sender) { run(job, std::move(sender), settings); });
        // A fatal failure here or below returns from check_cases, so the remaining rows of that
        // table are not run.
        ASSERT_EQ(events.size(), 1u) << "a job sends exactly one event";
        const JobEvent& event = events.front();
        if (c.failure) {
            const auto* failed = std::get_if<JobEvent::Failed>(&event.value);
            ASSERT_NE(failed, nullptr) << "the job did not fail";
            EXPECT_TRUE(c.failure(failed->error)) << ::testing::PrintToString(failed->error);
        } else {
            const auto* failed = std::get_if<JobEvent::Failed>(&event.value);
            // The message is evaluated only when the assertion fails, which is when the pointer is
            // not null.
            ASSERT_EQ(failed, nullptr) << ::testing::PrintToString(failed->error);
            c.result(event);
        }
        check_window_state(event);
    }
}

// Each group is a test of its own, so that they run side by side.
TEST(BrowseFaults, ListSkins) { check_cases(LIST_SKINS); }
TEST(BrowseFaults, ListAndReadFiles) { check_cases(FILES); }
TEST(BrowseFaults, LoadAndSetDefaults) { check_cases(DEFAULTS); }

}  // namespace
}  // namespace pelter::test
