/*
 * Reads or changes the server's default skins. A change runs on its own connection and, if it
 * succeeds, hands its sender and settings on to the reading, so both jobs end with the defaults as
 * read or with a failure.
 */
#include "job_session.hpp"
#include "jobs.hpp"
#include "pelter/skins.hpp"

namespace pelter {

void run_load_defaults_job(Sender<JobEvent> events, ConnectionSettings settings) {
    // Declared outside the block so that the result outlives the session.
    std::expected<DefaultSkins, Error> defaults;
    {  // the connection ends before the window hears of the defaults
        auto session = open_logged_in_session(settings);
        if (!session) return report(events, JobEvent::Failed{std::move(session.error())});
        defaults = read_defaults(*session);
    }
    if (!defaults) return report(events, JobEvent::Failed{std::move(defaults.error())});
    report(events, JobEvent::Defaults{std::move(*defaults)});
}

void run_set_default_job(Sender<JobEvent> events, std::string skin, std::optional<std::string> domain,
                         ConnectionSettings settings) {
    {
        auto session = open_job_session(events, settings);
        if (!session) return;
        // An absent domain stays absent, while an empty one is passed on as a present, empty view.
        const auto domain_view = domain ? std::optional<std::string_view>(*domain) : std::nullopt;
        auto changed = set_default_skin(*session, domain_view, skin);
        // Ends this connection before a failure is told or the reading opens its own.
        session.reset();
        if (!changed) return report(events, JobEvent::Failed{std::move(changed.error())});
    }
    // The fresh reading shows the server's state after the change.
    run_load_defaults_job(std::move(events), std::move(settings));
}

}  // namespace pelter
