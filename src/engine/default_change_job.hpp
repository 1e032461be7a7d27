// Publish and roll back as jobs of their own: the history's place, a
// logged-in connection, then the publish (or the roll-back) with what it set
// and replaced. The window's publish and roll-back (defaults_jobs) end with
// the server's defaults instead.
#pragma once

#include "engine/events.hpp"
#include "engine/publish.hpp"
#include "runtime/event_sink.hpp"

#include <string>
#include <variant>
#include <vector>

namespace pelter {

struct DefaultChangeRequest {
    JobRequest job;                    // a publish makes `job.skin_name` the default
    std::vector<std::string> domains;  // empty: the server-wide default
};

struct DefaultChangeEvent {
    using Connecting = DeployEvent::Connecting;
    // Logged in: the change is about to be made.
    struct Changing {};
    struct Published {
        Publish publish;
    };
    struct RolledBack {
        std::vector<PublishChange> restored;
    };
    struct Failed {
        Error error;
    };
    using Variant = std::variant<Connecting, Changing, Published, RolledBack, Failed>;
    Variant value;
};

// On the caller's thread; the publish is stamped with the time it is made.
void run_publish_change(const DefaultChangeRequest& request, const EventSink<DefaultChangeEvent>& events);
void run_rollback_change(const DefaultChangeRequest& request, const EventSink<DefaultChangeEvent>& events);

}  // namespace pelter
