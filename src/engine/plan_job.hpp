// The dry run of a full deploy: which files a deploy would upload and why
// (new, changed, unchanged, excluded, server-only, skipped), planned against
// the record and the skin's list on the server. Stores nothing and writes no
// record.
#pragma once

#include "engine/deploy_plan.hpp"
#include "engine/events.hpp"
#include "runtime/event_sink.hpp"

#include <stop_token>
#include <string>
#include <variant>

namespace pelter {

struct PlanRequest {
    JobRequest job;  // the folder in `job.source_dir`
    bool changed_only = false;
};

struct PlanResult {
    DeployPlan plan;
    bool skin_exists = false;
};

struct PlanEvent {
    using Connecting = DeployEvent::Connecting;
    using LoggedIn = DeployEvent::LoggedIn;
    struct ListingFiles {};
    // The record cannot do its part (the plan goes on as if it were empty
    // where it could not be read), or the deploy would be refused for the
    // removals it plans (--delete past its limit).
    struct Warning {
        std::string message;
    };
    // The last event of a plan made.
    struct Planned {
        PlanResult result;
    };
    // The last event of a plan that could not be made: the folder, the
    // connection or the skin's list failed.
    struct Failed {
        Error error;
    };
    // The last event of a plan asked to stop before it was made.
    struct Stopped {};
    using Variant = std::variant<Connecting, LoggedIn, ListingFiles, Warning, Planned, Failed, Stopped>;
    Variant value;
};

// Walks the folder, loads the record, connects and logs in, lists the skin
// (a skin the server lacks has no files) and plans, on the caller's thread.
void run_plan(const PlanRequest& request, const EventSink<PlanEvent>& events, std::stop_token stop = {});

}  // namespace pelter
