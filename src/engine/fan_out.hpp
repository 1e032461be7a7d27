// One folder deployed to several targets at once: each folder walked once,
// one deploy per target on a thread of its own (its own connection, record,
// retries, choice of changed files, plan or read-back). Every event carries
// the index of its target; a target that is slow or down holds up only its
// own events.
#pragma once

#include "engine/plan_job.hpp"
#include "engine/recorded_deploy_job.hpp"
#include "runtime/event_sink.hpp"

#include <cstddef>
#include <span>
#include <stop_token>
#include <vector>

namespace pelter {

template <class Event>
struct TargetEvent {
    std::size_t target = 0;  // the index of the target's request
    Event event;
};

// How one target's deploy ended, and how those of all the targets sum up.
enum class TargetResult { Succeeded, Partial, Failed };

// Succeeded when every target succeeded, Failed when every one failed,
// Partial otherwise: some completed with errors, or some failed while
// others succeeded. Both programs sum their targets so.
TargetResult combined_result(std::span<const TargetResult> results);

// Each target's events in their order; the events of all the targets reach
// `events` one at a time (never two calls at once), on the targets' threads.
// A target whose job throws ends with its Failed event; the others go on.
// Never throws: what keeps the fan-out from beginning fails every target.
// Returns once every target's job has ended; its last event is its outcome.
void run_deploy_fan_out(const std::vector<RecordedDeployRequest>& targets,
                        const EventSink<TargetEvent<RecordedDeployEvent>>& events, std::stop_token stop = {});

// The plans of a dry run, one per target, each against its own server (and
// each walking its folder, as a plan sends nothing that a walk could share).
void run_plan_fan_out(const std::vector<PlanRequest>& targets, const EventSink<TargetEvent<PlanEvent>>& events,
                      std::stop_token stop = {});

}  // namespace pelter
