// The deploy of one folder to several targets at once, against two
// development servers and a port that refuses: every event tagged with its
// target and passed on one at a time (the sink here is a plain vector, which
// ThreadSanitizer watches in CI), each target's events in their own order,
// and a target that is down failing alone.
#include "engine/fan_out.hpp"
#include "engine/folder_walk.hpp"
#include "engine/kept_record.hpp"
#include "pelter/skins.hpp"
#include "job_test_support.hpp"
#include "support/devserver.hpp"
#include "support/file_tree.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace pelter {
namespace {

// The expected upload, listing and record counts below come from SITE.size(), so they follow a
// file added here; the list of names in the FolderWalk test is spelled out and has to be changed
// by hand.
const test::Tree SITE = {{"index.html", "<h1>fan</h1>\n"}, {"css/site.css", "p { margin: 0; }\n"}};

class FanOut : public ::testing::Test {
protected:
    // The variable is set before any deploy runs, so the records land below this test's own
    // temporary folder. A changed_only deploy therefore starts with no record unless the same test
    // has made one.
    void SetUp() override {
        ::setenv("XDG_STATE_HOME", (temp_.path() / "state").c_str(), 1);
        test::write_tree(temp_.path() / "site", SITE);
    }
    void TearDown() override { ::unsetenv("XDG_STATE_HOME"); }

    // Takes plain connection values so that a target with no DevServer behind it, such as the
    // refusing port, can be described too; the overload below fills them in from a running server.
    JobRequest job_for(const std::string& host, std::uint16_t port, const std::string& user,
                       const std::string& password) const {
        return {.skin_name = "fan",
                .source_dir = (temp_.path() / "site").string(),
                .server = host,
                .user = user,
                .password = password,
                .port = port};
    }
    JobRequest job_for(const test::DevServer& server) const {
        return job_for(server.host(), server.port(), server.user(), server.password());
    }

    test::TempDir temp_;
    test::DevServer alpha_ = test::DevServer::start();
    test::DevServer bravo_ = test::DevServer::start();
    test::RefusingPort down_;
};

// The events of one target, in the order it sent them.
template <class Event>
std::vector<Event> of_target(const std::vector<TargetEvent<Event>>& events, std::size_t target) {
    // A single pass in arrival order, so events of other targets drop out while this target's own
    // keep their relative order. A target that sent nothing gives an empty vector.
    std::vector<Event> own;
    for (const auto& tagged : events)
        if (tagged.target == target) own.push_back(tagged.event);
    return own;
}

// Looks through two nested variants: the recorded event must hold a Deploy, and that Deploy's
// inner event must hold Step. Any other kind of recorded event gives false rather than an
// exception.
template <class Step>
bool deploy_step_is(const RecordedDeployEvent& event) {
    auto* deploy = std::get_if<RecordedDeployEvent::Deploy>(&event.value);
    return deploy != nullptr && std::holds_alternative<Step>(deploy->event.value);
}

// One walk for several deploys: each taker, all at once, gets the whole tree
// (copies for all but the last, which gets it moved), or each the same error.
TEST(FolderWalk, EveryTakerAtOnceGetsTheWholeTreeOrTheWalksError) {
    const test::TempDir temp;
    test::write_tree(temp.path() / "site", SITE);
    constexpr std::size_t TAKERS = 4;
    // The number of takers is fixed up front and has to match the take() calls made below: each of
    // the four threads takes once from each walk.
    FolderWalk walk((temp.path() / "site").string(), {}, TAKERS);
    FolderWalk missing((temp.path() / "none").string(), {}, TAKERS);
    // Both vectors get their full size before a thread starts. Each thread then writes only its
    // own index and nothing reallocates, so no lock is needed.
    std::vector<FolderWalk::Walked> trees(TAKERS), errors(TAKERS);
    {
        // The jthreads join when this block closes, so the checks after it read results that are
        // completely written.
        std::vector<std::jthread> takers;
        for (std::size_t i = 0; i < TAKERS; ++i)
            takers.emplace_back([&, i] {
                trees[i] = walk.take();
                errors[i] = missing.take();
            });
    }
    for (std::size_t i = 0; i < TAKERS; ++i) {
        SCOPED_TRACE("taker " + std::to_string(i));
        ASSERT_TRUE(trees[i]) << trees[i].error();
        std::vector<std::string> names;
        for (const UploadItem& item : trees[i]->items) names.push_back(item.name);
        // Sorted first, so the check does not depend on the order in which the walk lists the
        // files.
        std::ranges::sort(names);
        EXPECT_EQ(names, (std::vector<std::string>{"css/site.css", "index.html"}));
        ASSERT_FALSE(errors[i]);
        EXPECT_EQ(errors[i].error(), errors[0].error());
    }
}

TEST_F(FanOut, EachTargetDeploysOnItsOwnAndADownOneFailsAlone) {
    std::vector<TargetEvent<RecordedDeployEvent>> events;
    const EventSink<TargetEvent<RecordedDeployEvent>> sink(
        [&events](TargetEvent<RecordedDeployEvent> event) { events.push_back(std::move(event)); });
    // A target's tag is its position in this list: 0 is alpha, 1 the refusing port, 2 bravo. The
    // events are read without a lock right after the call, which relies on no event arriving once
    // it has returned.
    run_deploy_fan_out({{.job = job_for(alpha_)},
                        {.job = job_for("127.0.0.1", down_.port(), "nobody", "unused")},
                        {.job = job_for(bravo_), .changed_only = true}},
                       sink);

    // Target 2 asks for changed files only, but no earlier deploy has left a record for it, so it
    // is expected to upload both files just as target 0 does.
    for (std::size_t target : {0u, 2u}) {
        SCOPED_TRACE("target " + std::to_string(target));
        const auto own = of_target(events, target);
        ASSERT_FALSE(own.empty());
        EXPECT_TRUE(deploy_step_is<DeployEvent::Connecting>(own.front()));
        ASSERT_TRUE(deploy_step_is<DeployEvent::Done>(own.back()));
        const auto& done = std::get<DeployEvent::Done>(
            std::get<RecordedDeployEvent::Deploy>(own.back().value).event.value);
        EXPECT_EQ(done.uploaded, SITE.size());
        EXPECT_EQ(done.errors, 0u);
    }
    const auto down = of_target(events, 1);
    ASSERT_FALSE(down.empty());
    EXPECT_TRUE(deploy_step_is<DeployEvent::Connecting>(down.front()));
    EXPECT_TRUE(deploy_step_is<DeployEvent::Failed>(down.back()));
    // of_target() would silently pass over an event with an unknown tag, so the range is checked
    // on its own.
    for (const auto& tagged : events) EXPECT_LT(tagged.target, 3u);
}

TEST_F(FanOut, PlansAgainstEachTargetsOwnServer) {
    // Only alpha has the skin already.
    {
        std::vector<TargetEvent<RecordedDeployEvent>> ignored;
        // Besides creating the skin on alpha, this deploy leaves the record that the changed_only
        // plan below compares the folder with. Its events don't matter here.
        run_deploy_fan_out({{.job = job_for(alpha_)}}, EventSink<TargetEvent<RecordedDeployEvent>>(
                                                           [&ignored](TargetEvent<RecordedDeployEvent> event) {
                                                               ignored.push_back(std::move(event));
                                                           }));
    }
    std::vector<TargetEvent<PlanEvent>> events;
    run_plan_fan_out({{.job = job_for(alpha_), .changed_only = true}, {.job = job_for(bravo_), .changed_only = true}},
                     EventSink<TargetEvent<PlanEvent>>(
                         [&events](TargetEvent<PlanEvent> event) { events.push_back(std::move(event)); }));

    struct Case {
        std::size_t target;
        bool skin_exists;
        std::uint64_t uploads;
    };
    // Alpha has the skin and a record of both files, so 0 uploads are planned; bravo has neither,
    // so both files are, which makes 2.
    for (const Case& c : {Case{0, true, 0}, Case{1, false, SITE.size()}}) {
        SCOPED_TRACE("target " + std::to_string(c.target));
        const auto own = of_target(events, c.target);
        ASSERT_FALSE(own.empty());
        const auto* planned = std::get_if<PlanEvent::Planned>(&own.back().value);
        ASSERT_NE(planned, nullptr);
        EXPECT_EQ(planned->result.skin_exists, c.skin_exists);
        EXPECT_EQ(count_uploads(planned->result.plan), c.uploads);
    }
}

// --delete with --changed to both targets: each removes from its own server
// the file the folder no longer has, and each one's record forgets it.
TEST_F(FanOut, WithDeleteEachTargetRemovesWhatTheFolderLostAndItsRecordForgetsIt) {
    // Added to the two files from SetUp, so the first round deploys three.
    test::write_tree(temp_.path() / "site", {{"old.css", "b {}"}});
    // Returns the requests along with the events, because the record keys are computed from the
    // same jobs further down.
    const auto deploy_all = [&](bool remove) {
        std::vector<RecordedDeployRequest> targets;
        for (const test::DevServer* server : {&alpha_, &bravo_}) {
            RecordedDeployRequest target{.job = job_for(*server), .changed_only = true};
            target.job.delete_server_only = remove;
            targets.push_back(std::move(target));
        }
        std::vector<TargetEvent<RecordedDeployEvent>> events;
        run_deploy_fan_out(targets, EventSink<TargetEvent<RecordedDeployEvent>>(
                                        [&](TargetEvent<RecordedDeployEvent> event) { events.push_back(event); }));
        return std::pair(targets, events);
    };
    (void)deploy_all(false);
    // Has to come between the two rounds: the first puts old.css on both servers and in both
    // records, and the second then finds it gone from the folder.
    std::filesystem::remove(temp_.path() / "site" / "old.css");
    const auto [targets, events] = deploy_all(true);
    const auto folder = record_folder_from_environment();
    ASSERT_TRUE(folder);
    for (std::size_t target = 0; target < 2; ++target) {
        const auto own = of_target(events, target);
        ASSERT_TRUE(deploy_step_is<DeployEvent::Done>(own.back())) << target;
        const auto& done = std::get<DeployEvent::Done>(
            std::get<RecordedDeployEvent::Deploy>(own.back().value).event.value);
        EXPECT_EQ(done.removed, 1u) << target;
        EXPECT_EQ(done.uploaded, 0u) << target;  // --changed: the rest is as recorded
        // Asks the server itself through a new session, so the removal is not judged by the
        // deploy's own count alone. Three files less old.css leaves two.
        Session session = test::open_session(target == 0 ? alpha_ : bravo_);
        auto listed = list_skin_files(session, "fan");
        ASSERT_TRUE(listed) << listed.error();
        EXPECT_EQ(listed->size(), SITE.size()) << target;
        // The key comes from the target's own job, so each pass loads the record of that one
        // server.
        const LoadedRecord record = load_record(*folder, record_key(targets[target].job));
        EXPECT_FALSE(record.files.contains("old.css")) << target;
        EXPECT_EQ(record.files.size(), SITE.size()) << target;
    }
}

}  // namespace
}  // namespace pelter
