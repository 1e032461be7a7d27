// The default-skin jobs: read the defaults, set one, publish, roll back.
#pragma once

#include "engine/events.hpp"
#include "runtime/channel.hpp"
#include <optional>
#include <string>

namespace pelter {

void run_load_defaults_job(Sender<JobEvent> events, ConnectionSettings settings);
void run_set_default_job(Sender<JobEvent> events, std::string skin, std::optional<std::string> domain,
                         ConnectionSettings settings);
// A publish of `skin` as the server-wide default (or `domain`'s), keeping
// what it replaced in the publish history; a roll-back of the last one.
// Both end with the server's defaults, as a set-default does.
void run_publish_job(Sender<JobEvent> events, std::string skin, std::optional<std::string> domain,
                     ConnectionSettings settings);
void run_rollback_job(Sender<JobEvent> events, std::optional<std::string> domain, ConnectionSettings settings);

}  // namespace pelter
