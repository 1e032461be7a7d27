// The browse and defaults jobs against the development server: each sends
// exactly one event.
#include "job_test_support.hpp"
#include "engine/browse_jobs.hpp"
#include "engine/defaults_jobs.hpp"
#include "pelter/skins.hpp"
#include "shipped_skin_server.hpp"

#include "support/error_values.hpp"

#include <cerrno>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

namespace pelter {
namespace {

// Runs the body of a browse or defaults job on a worker thread, reads its channel to the end and
// hands back the single event for the test to take apart. A test passes run() a lambda that gives
// the job its sender and a request from the fixture's settings(), then looks for the alternative
// it expects in the event's variant. failure() serves both outcomes: it supplies the error that
// refusal tests compare, and the text printed when a wanted answer is absent. The expected names,
// sizes and domains are those of the server the base fixture provides.
class BrowseJobs : public test::ShippedSkinServer {
protected:
    // Runs a job body on a worker thread; returns its single event.
    static JobEvent run(std::function<void(Sender<JobEvent>)> body) {
        // The sender is moved into the worker, since a copy kept here would hold the channel open
        // after the job has ended.
        auto [sender, receiver] = make_channel<JobEvent>();
        std::thread worker(std::move(body), std::move(sender));
        auto events = test::receive_all(receiver);
        worker.join();
        // Zero events would make events[0] out of range. Throwing is the way to fail here, because
        // a gtest ASSERT cannot leave a function that returns a value; the worker is already
        // joined, as destroying a joinable thread would end the program.
        if (events.size() != 1) throw std::runtime_error("expected exactly one event");
        return std::move(events[0]);
    }

    // Any event other than Failed yields an Internal placeholder, so a test that expects Refused
    // fails on the comparison instead of dereferencing null.
    static Error failure(const JobEvent& event) {
        const auto* failed = std::get_if<JobEvent::Failed>(&event.value);
        return failed ? failed->error : make_error(ErrorKind::Internal, "(no failure)");
    }
};

TEST_F(BrowseJobs, ListSkins) {
    const JobEvent event = run([](auto tx) { run_list_skins_job(std::move(tx), settings()); });
    const auto* skins = std::get_if<JobEvent::Skins>(&event.value);
    ASSERT_TRUE(skins) << ::testing::PrintToString(failure(event));
    // Looks for one name rather than comparing the whole list, so further skins on the server do
    // not matter.
    EXPECT_NE(std::find(skins->names.begin(), skins->names.end(), "shipped"), skins->names.end());
}

TEST_F(BrowseJobs, ListFilesAndReadOne) {
    JobEvent event = run([](auto tx) { run_list_files_job(std::move(tx), settings()); });
    const auto* files = std::get_if<JobEvent::Files>(&event.value);
    ASSERT_TRUE(files) << ::testing::PrintToString(failure(event));
    // The comparison includes order and size: "body{}" is 6 bytes, and the logo has the 6 bytes
    // checked below.
    EXPECT_EQ(files->files, (std::vector<SkinFile>{{"css/site.css", 6}, {"img/logo.bin", 6}, {"index.html", 9}}));

    event = run([](auto tx) { run_read_file_job(std::move(tx), "css/site.css", settings()); });
    const auto* content = std::get_if<JobEvent::FileContent>(&event.value);
    ASSERT_TRUE(content) << ::testing::PrintToString(failure(event));
    EXPECT_EQ(content->name, "css/site.css");
    EXPECT_EQ(std::string(content->bytes.begin(), content->bytes.end()), "body{}");

    event = run([](auto tx) { run_read_file_job(std::move(tx), "img/logo.bin", settings()); });
    // The pointer has to be fetched again, because the assignment to event replaced the value the
    // old one pointed into.
    content = std::get_if<JobEvent::FileContent>(&event.value);
    ASSERT_TRUE(content) << ::testing::PrintToString(failure(event));
    // Compared as raw bytes: 0xFF cannot occur in UTF-8 and 0x00 would end a C string, so a detour
    // through text would show.
    EXPECT_EQ(content->bytes, (Bytes{0x89, 'P', 'N', 'G', 0xFF, 0x00}));
}

TEST_F(BrowseJobs, FailuresCarryTheLibraryText) {
    JobEvent event = run([](auto tx) { run_list_files_job(std::move(tx), settings("no-such-skin")); });
    EXPECT_EQ(failure(event).kind, ErrorKind::Refused) << ::testing::PrintToString(failure(event));

    event = run([](auto tx) { run_read_file_job(std::move(tx), "missing.css", settings()); });
    EXPECT_EQ(failure(event).kind, ErrorKind::Refused) << ::testing::PrintToString(failure(event));

    event = run([](auto tx) {
        JobRequest wrong = settings();
        wrong.password = "wrong";
        run_list_skins_job(std::move(tx), std::move(wrong));
    });
    EXPECT_EQ(failure(event).kind, ErrorKind::Refused) << ::testing::PrintToString(failure(event));

    // Has to stay alive until the last job below has run, as all three connect to its port.
    const test::RefusingPort refusing;
    // The whole error is compared here, not just its kind, so the system code and the address in
    // the text must match too.
    const Error refused = system_error(ErrorKind::Transport, ECONNREFUSED, "connect 127.0.0.1:" + refusing.text());
    // Builds a new request for each call, since each job is given its own.
    const auto nowhere = [&] {
        JobRequest s = settings();
        s.port = refusing.port();
        return s;
    };
    // Capturing by reference is sound because run() joins the worker before it returns.
    EXPECT_EQ(failure(run([&](auto tx) { run_list_skins_job(std::move(tx), nowhere()); })), refused);
    EXPECT_EQ(failure(run([&](auto tx) { run_load_defaults_job(std::move(tx), nowhere()); })), refused);
    EXPECT_EQ(failure(run([&](auto tx) { run_set_default_job(std::move(tx), "shipped", std::nullopt, nowhere()); })),
              refused);
}

TEST_F(BrowseJobs, SetDefaultAnswersWithTheFreshDefaults) {
    JobEvent event = run([](auto tx) { run_load_defaults_job(std::move(tx), settings()); });
    auto* defaults = std::get_if<JobEvent::Defaults>(&event.value);
    ASSERT_TRUE(defaults) << ::testing::PrintToString(failure(event));
    // The starting state that the later steps are measured against: neither domain has a skin of
    // its own.
    EXPECT_EQ(defaults->defaults.domains,
              (std::vector<DomainSkin>{{"a.test", std::nullopt}, {"b.test", std::nullopt}}));

    // No domain means the server-wide default; the domain entries must stay unset.
    event = run([](auto tx) { run_set_default_job(std::move(tx), "shipped", std::nullopt, settings()); });
    defaults = std::get_if<JobEvent::Defaults>(&event.value);
    ASSERT_TRUE(defaults) << ::testing::PrintToString(failure(event));
    EXPECT_EQ(defaults->defaults.server_default, "shipped");
    EXPECT_EQ(defaults->defaults.domains,
              (std::vector<DomainSkin>{{"a.test", std::nullopt}, {"b.test", std::nullopt}}));

    // With a domain given, that entry alone changes: b.test gets the skin and a.test stays unset.
    event = run([](auto tx) { run_set_default_job(std::move(tx), "shipped", "b.test", settings()); });
    defaults = std::get_if<JobEvent::Defaults>(&event.value);
    ASSERT_TRUE(defaults) << ::testing::PrintToString(failure(event));
    EXPECT_EQ(defaults->defaults.domains, (std::vector<DomainSkin>{{"a.test", std::nullopt}, {"b.test", "shipped"}}));
    EXPECT_NE(std::find(defaults->defaults.skins.begin(), defaults->defaults.skins.end(), "shipped"),
              defaults->defaults.skins.end());

    // A refused change reports the server's text and reads nothing afterwards.
    event = run([](auto tx) { run_set_default_job(std::move(tx), "shipped", "no.such.domain", settings()); });
    EXPECT_EQ(failure(event).kind, ErrorKind::Refused) << ::testing::PrintToString(failure(event));
}

}  // namespace
}  // namespace pelter
