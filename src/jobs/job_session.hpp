// The first steps shared by the browse and defaults jobs.
#pragma once

#include "channel.hpp"
#include "events.hpp"
#include "pelter/session.hpp"

#include <optional>

namespace pelter {

// A job whose window has gone keeps running; a lost message is not an error.
inline void report(const Sender<JobEvent>& events, JobEvent::Variant event) {
    (void)events.send(JobEvent{std::move(event)});
}

// Connects and logs in; on failure reports Failed (the session, if any, ended)
// and gives nothing.
std::optional<Session> open_job_session(const Sender<JobEvent>& events,
                                        const ConnectionSettings& settings);

}  // namespace pelter
