// The first steps every job shares: a connection to the server, logged in.
#pragma once

#include "runtime/event_sink.hpp"
#include "engine/events.hpp"
#include "pelter/session.hpp"

#include <expected>
#include <optional>
#include <string>

namespace pelter {

// A job whose window has gone keeps running; a lost message is not an error.
inline void report(const EventSink<JobEvent>& events, JobEvent::Variant event) {
    (void)events.send(JobEvent{std::move(event)});
}

// Connects and logs in; the first error otherwise (the session, if any, ended).
std::expected<Session, Error> open_logged_in_session(const JobRequest& settings);

// The same for the browse and defaults jobs: on failure reports Failed (the session, if any, ended)
// and gives nothing.
std::optional<Session> open_job_session(const EventSink<JobEvent>& events, const JobRequest& settings);

}  // namespace pelter
