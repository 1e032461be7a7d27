/*
 * Joins connecting and logging in into one step that yields a session or the first error, which
 * the JobEvent variant turns into a Failed event.
 */
#include "engine/job_session.hpp"

namespace pelter {

std::expected<Session, Error> open_logged_in_session(const JobRequest& settings) {
    const auto tls = settings.tls ? std::optional(TlsSettings{settings.ca_file}) : std::nullopt;
    auto session = connect(settings.server, settings.port, settings.timeouts, tls);
    if (!session) return std::unexpected(std::move(session.error()));
    // Returning here destroys the local session, so no caller gets one that is connected but not
    // logged in.
    if (auto logged_in = login(*session, settings.user, settings.password); !logged_in)
        return std::unexpected(std::move(logged_in.error()));
    return session;
}

std::optional<Session> open_job_session(const EventSink<JobEvent>& events, const JobRequest& settings) {
    auto session = open_logged_in_session(settings);
    if (!session) {
        report(events, JobEvent::Failed{std::move(session.error())});
        return std::nullopt;
    }
    return std::move(*session);
}

}  // namespace pelter
