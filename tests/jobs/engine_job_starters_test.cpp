// The window's starters of the plan, verify, pull and several-target deploy
// jobs, run through its job owner against two development servers: the
// events each job feeds its channel, and what ends up on the servers and on
// disk.
#include "apps/pelter-gui/state/app_state.hpp"
#include "support/devserver.hpp"
#include "support/file_tree.hpp"
#include "support/temp_dir.hpp"
#include "pelter/skins.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace pelter {
namespace {

const test::Tree SITE = {
    {"index.html", "<h1>blue</h1>\n"},
    {"css/site.css", "body { color: blue; }\n"},
    {"img/logo.bin", test::binary_content()},
};

// Every event of the job on `receiver`, until its channel ends with the job.
template <class Event>
std::vector<Event> events_of(std::optional<Receiver<Event>>& receiver) {
    std::vector<Event> events;
    if (!receiver) return events;
    while (auto event = receiver->receive()) events.push_back(std::move(*event));
    return events;
}

template <class Alternative, class Event>
const Alternative* last_as(const std::vector<Event>& events) {
    return events.empty() ? nullptr : std::get_if<Alternative>(&events.back().value);
}

class EngineJobStarters : public ::testing::Test {
protected:
    void SetUp() override {
        // The deploys' records, kept below this test's folder.
        ::setenv("XDG_STATE_HOME", (temp_.path() / "state").c_str(), 1);
        test::write_tree(site(), SITE);
    }
    void TearDown() override { ::unsetenv("XDG_STATE_HOME"); }

    std::filesystem::path site() const { return temp_.path() / "site"; }

    // The form filled in for `server`.
    void point_at(PelterApp& app, const test::DevServer& server) const {
        app.skin_name = "blue";
        app.source_dir = site().string();
        app.server = server.host();
        app.port = std::to_string(server.port());
        app.user = server.user();
        app.password = server.password();
    }

    RecordedDeployRequest deploy_to(const test::DevServer& server, bool read_back) const {
        return {.job = JobRequest{.skin_name = "blue",
                                  .source_dir = site().string(),
                                  .server = server.host(),
                                  .user = server.user(),
                                  .password = server.password(),
                                  .port = server.port()},
                .read_back = read_back};
    }

    test::TempDir temp_;
    test::DevServer alpha_ = test::DevServer::start();
    test::DevServer bravo_ = test::DevServer::start();
};

TEST_F(EngineJobStarters, PlanDeployToTwoTargetsVerifyAndPull) {
    PelterApp app;
    point_at(app, alpha_);

    // The plan before the first deploy: every file new, the skin to be made.
    ASSERT_TRUE(start_plan_job(app, false));
    const auto first_plan = events_of(app.plan_rx);
    ASSERT_FALSE(first_plan.empty());
    EXPECT_TRUE(std::holds_alternative<PlanEvent::Connecting>(first_plan.front().value));
    const auto* planned = last_as<PlanEvent::Planned>(first_plan);
    ASSERT_NE(planned, nullptr);
    EXPECT_FALSE(planned->result.skin_exists);
    EXPECT_EQ(count_kind(planned->result.plan, PlanKind::New), SITE.size());
    EXPECT_EQ(count_uploads(planned->result.plan), SITE.size());

    // Both targets at once, bravo read back: each target's events in order,
    // ending with its own outcome.
    ASSERT_TRUE(start_target_deploys_job(app, {deploy_to(alpha_, false), deploy_to(bravo_, true)}));
    std::map<std::size_t, std::vector<RecordedDeployEvent>> by_target;
    for (auto& tagged : events_of(app.targets_rx)) by_target[tagged.target].push_back(std::move(tagged.event));
    ASSERT_EQ(by_target.size(), 2u);
    const auto* alpha_end = last_as<RecordedDeployEvent::Deploy>(by_target[0]);
    ASSERT_NE(alpha_end, nullptr);
    const auto* alpha_done = std::get_if<DeployEvent::Done>(&alpha_end->event.value);
    ASSERT_NE(alpha_done, nullptr);
    EXPECT_EQ(alpha_done->uploaded, SITE.size());
    EXPECT_EQ(alpha_done->errors, 0u);
    const auto& bravo = by_target[1];
    ASSERT_GE(bravo.size(), 2u);
    const auto* bravo_read = std::get_if<RecordedDeployEvent::ReadBack>(&bravo[bravo.size() - 2].value);
    ASSERT_NE(bravo_read, nullptr);
    const auto* bravo_compared = std::get_if<VerifyEvent::Done>(&bravo_read->event.value);
    ASSERT_NE(bravo_compared, nullptr);
    EXPECT_EQ(bravo_compared->report.counts.matched, SITE.size());
    EXPECT_TRUE(bravo_compared->report.problems.empty());
    const auto* bravo_end = last_as<RecordedDeployEvent::ReadBackCounted>(bravo);
    ASSERT_NE(bravo_end, nullptr);
    EXPECT_EQ(bravo_end->counts.uploaded, SITE.size());
    EXPECT_EQ(bravo_end->counts.errors, 0u);

    // The record of the deploy to alpha makes the next --changed plan upload nothing.
    ASSERT_TRUE(start_plan_job(app, true));
    const auto second_plan = events_of(app.plan_rx);
    const auto* replanned = last_as<PlanEvent::Planned>(second_plan);
    ASSERT_NE(replanned, nullptr);
    EXPECT_TRUE(replanned->result.skin_exists);
    EXPECT_EQ(count_kind(replanned->result.plan, PlanKind::Unchanged), SITE.size());
    EXPECT_EQ(count_uploads(replanned->result.plan), 0u);

    // Verify against bravo after one local file changed: that file, and only it, differs.
    point_at(app, bravo_);
    test::write_tree(site(), {{"index.html", "<h1>red</h1>\n"}});
    ASSERT_TRUE(start_verify_job(app));
    const auto verified = events_of(app.verify_rx);
    std::vector<std::string> problems;
    for (const VerifyEvent& event : verified)
        if (auto* found = std::get_if<VerifyEvent::Problem>(&event.value)) problems.push_back(found->problem.name);
    EXPECT_EQ(problems, std::vector<std::string>{"index.html"});
    const auto* verify_done = last_as<VerifyEvent::Done>(verified);
    ASSERT_NE(verify_done, nullptr);
    EXPECT_EQ(verify_done->report.counts.files, SITE.size());
    EXPECT_EQ(verify_done->report.counts.differ, 1u);
    EXPECT_FALSE(verify_passed(verify_done->report.counts, true));

    // A pull from alpha writes what the deploy stored there.
    point_at(app, alpha_);
    const auto pulled = temp_.path() / "pulled";
    ASSERT_TRUE(start_pull_job(app, pulled.string(), PullRule{}));
    const auto pull_events = events_of(app.pull_rx);
    const auto* pull_done = last_as<PullEvent::Done>(pull_events);
    ASSERT_NE(pull_done, nullptr);
    EXPECT_EQ(pull_done->written, SITE.size());
    EXPECT_EQ(test::read_tree(pulled), SITE);
}

// The "Remove server files not in the folder" check box turns on --delete
// for the window's plan and full deploy: the plan lists the server-only
// file as a removal, the deploy removes it and nothing else.
TEST_F(EngineJobStarters, TheRemovalChoiceMakesThePlanAndTheDeployRemove) {
    {
        Session session = test::open_session(alpha_);
        ASSERT_TRUE(create_skin(session, "blue"));
        for (const char* name : {"old.css", "index.html", "css/site.css"})
            ASSERT_TRUE(store_skin_file(session, "blue", name, Bytes{'x'}));
    }
    PelterApp app;
    point_at(app, alpha_);
    app.remove_server_files = true;
    ASSERT_TRUE(start_plan_job(app, false));
    const std::vector<PlanEvent> plan_events = events_of(app.plan_rx);
    const auto* planned = last_as<PlanEvent::Planned>(plan_events);
    ASSERT_NE(planned, nullptr);
    std::vector<std::string> removals;
    for (const PlannedFile& file : planned->result.plan.files)
        if (file.kind == PlanKind::Remove) removals.push_back(file.name);
    EXPECT_EQ(removals, std::vector<std::string>{"old.css"});

    start_deploy_job(app, DeployKind::Full);
    std::vector<std::string> removed;
    std::optional<DeployEvent::Done> done;
    for (const DeployEvent& event : events_of(app.deploy_rx)) {
        if (const auto* one = std::get_if<DeployEvent::Removed>(&event.value)) removed.push_back(one->name);
        if (const auto* end = std::get_if<DeployEvent::Done>(&event.value)) done = *end;
    }
    EXPECT_EQ(removed, std::vector<std::string>{"old.css"});
    ASSERT_TRUE(done);
    EXPECT_EQ(done->removed, 1u);
    Session session = test::open_session(alpha_);
    auto listed = list_skin_files(session, "blue");
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->size(), SITE.size());
    EXPECT_FALSE(std::ranges::any_of(*listed, [](const SkinFile& f) { return f.name == "old.css"; }));
}

}  // namespace
}  // namespace pelter
