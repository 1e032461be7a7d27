/*
 * Connects, then logs in, and turns an error from either step into one Failed event, so a caller
 * need only test the optional.
 */
#include "job_session.hpp"

namespace pelter {

std::optional<Session> open_job_session(const Sender<JobEvent>& events,
                                        const ConnectionSettings& settings) {
    auto connected = connect(settings.server, settings.port, settings.timeouts);
    if (!connected) {
        report(events, JobEvent::Failed{std::move(connected.error())});
        return std::nullopt;
    }
    std::optional<Session> session(std::move(*connected));
    if (auto logged_in = login(*session, settings.user, settings.password); !logged_in) {
        // Destroyed before the report, so the session is already gone when a receiver handles
        // Failed.
        session.reset();
        report(events, JobEvent::Failed{std::move(logged_in.error())});
        return std::nullopt;
    }
    return session;
}

}  // namespace pelter
