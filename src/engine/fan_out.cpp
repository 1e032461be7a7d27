#include "engine/fan_out.hpp"

#include "runtime/concurrent_bodies.hpp"
#include "runtime/job_guard.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace pelter {
namespace {

// Not inlined: GCC 12 takes the move of an event's variant, inlined into
// the sink, for a read of what may be uninitialised.
template <class Event>
[[gnu::noinline]] TargetEvent<Event> tag(std::size_t target, Event event) {
    return TargetEvent<Event>{target, std::move(event)};
}

// Runs `job(request, sink, stop)` for every request at once, each sink
// tagging its target's events and passing them on one at a time.
template <class Event, class Request, class Job>
void fan_out(const std::vector<Request>& requests, const EventSink<TargetEvent<Event>>& events,
             const std::stop_token& stop, Job job) {
    std::mutex one_at_a_time;
    std::vector<ConcurrentBody> bodies;
    bodies.reserve(requests.size());
    for (std::size_t target = 0; target < requests.size(); ++target) {
        bodies.emplace_back([&, target] {
            const EventSink<Event> tagged([&, target](Event event) {
                const std::lock_guard lock(one_at_a_time);
                events.send(tag(target, std::move(event)));
            });
            call_guarded(tagged, [&] { job(requests[target], tagged, stop); });
        });
    }
    run_concurrently(bodies);
}

// What could not even begin (no memory for the walk or the threads) fails
// every target with the same error.
template <class Event, class Body>
void fail_every_target_on_exception(std::size_t targets, const EventSink<TargetEvent<Event>>& events,
                                    Body body) noexcept {
    try {
        body();
    } catch (...) {
        const Error error = job_exception_error(std::current_exception());
        try {
            for (std::size_t target = 0; target < targets; ++target)
                events.send(TargetEvent<Event>{target, Event{typename Event::Failed{error}}});
        } catch (...) {}
    }
}

// One walk per folder, however many targets get it, begun at once: the walks
// go on while the targets connect. A walk that fails fails each of its
// deploys with its error, as a deploy alone would.
std::vector<RecordedDeployRequest> with_walked_folders(std::vector<RecordedDeployRequest> targets) {
    std::map<std::string, std::size_t> takers;
    for (const RecordedDeployRequest& target : targets)
        if (!target.walked) ++takers[target.job.source_dir];
    std::map<std::string, std::shared_ptr<FolderWalk>> walks;
    for (RecordedDeployRequest& target : targets) {
        if (target.walked) continue;
        const JobRequest& job = target.job;
        std::shared_ptr<FolderWalk>& walk = walks[job.source_dir];
        if (!walk) walk = std::make_shared<FolderWalk>(job.source_dir, job.excludes, takers.at(job.source_dir));
        target.walked = walk;
    }
    return targets;
}

}  // namespace

TargetResult combined_result(std::span<const TargetResult> results) {
    const auto has = [&](TargetResult result) { return std::ranges::find(results, result) != results.end(); };
    if (!has(TargetResult::Failed) && !has(TargetResult::Partial)) return TargetResult::Succeeded;
    if (!has(TargetResult::Succeeded) && !has(TargetResult::Partial)) return TargetResult::Failed;
    return TargetResult::Partial;
}

void run_deploy_fan_out(const std::vector<RecordedDeployRequest>& targets,
                        const EventSink<TargetEvent<RecordedDeployEvent>>& events, std::stop_token stop) {
    fail_every_target_on_exception(targets.size(), events, [&] {
        fan_out<RecordedDeployEvent>(
            with_walked_folders(targets), events, stop,
            [](const RecordedDeployRequest& request, const EventSink<RecordedDeployEvent>& sink,
               const std::stop_token& token) { run_recorded_deploy(request, sink, token); });
    });
}

void run_plan_fan_out(const std::vector<PlanRequest>& targets, const EventSink<TargetEvent<PlanEvent>>& events,
                      std::stop_token stop) {
    fail_every_target_on_exception(targets.size(), events, [&] {
        fan_out<PlanEvent>(targets, events, stop,
                           [](const PlanRequest& request, const EventSink<PlanEvent>& sink,
                              const std::stop_token& token) { run_plan(request, sink, token); });
    });
}

}  // namespace pelter
