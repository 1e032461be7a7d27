// The default-skin jobs: read the defaults, set one, publish, roll back.
#pragma once

#include "engine/events.hpp"
#include "runtime/event_sink.hpp"
#include <optional>
#include <string>

namespace pelter {

void run_load_defaults_job(const EventSink<JobEvent>& events, const JobRequest& settings);
void run_set_default_job(const EventSink<JobEvent>& events, const std::string& skin, std::optional<std::string> domain,
                         const JobRequest& settings);
// A publish of `skin` as the server-wide default (or `domain`'s), keeping
// what it replaced in the publish history; a roll-back of the last one.
// Both end with the server's defaults, as a set-default does.
void run_publish_job(const EventSink<JobEvent>& events, std::string skin, std::optional<std::string> domain,
                     const JobRequest& settings);
void run_rollback_job(const EventSink<JobEvent>& events, std::optional<std::string> domain, const JobRequest& settings);

}  // namespace pelter
