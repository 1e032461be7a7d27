/*
 * Reads or changes the server's default skins and sends the resulting defaults, or the failure, to
 * the event sink. Setting a default makes the change on one connection and then runs the load job,
 * which opens a second one to read the result. Publish and roll-back take the defaults from the
 * outcome of their own step, which run_history_job runs between finding the publish place and
 * reporting. In each job the session is gone before the closing event is sent.
 */
#include "engine/job_session.hpp"
#include "engine/defaults_jobs.hpp"
#include "engine/publish.hpp"
#include "pelter/skins.hpp"

#include <chrono>

namespace pelter {

void run_load_defaults_job(const EventSink<JobEvent>& events, const JobRequest& settings) {
    // Declared outside the block so that the result outlives the session; each path that gets past
    // the block has assigned it.
    std::expected<DefaultSkins, Error> defaults;
    {  // the connection ends before the window hears of the defaults
        auto session = open_logged_in_session(settings);
        if (!session) return report(events, JobEvent::Failed{std::move(session.error())});
        defaults = read_defaults(*session);
    }
    if (!defaults) return report(events, JobEvent::Failed{std::move(defaults.error())});
    report(events, JobEvent::Defaults{std::move(*defaults)});
}

void run_set_default_job(const EventSink<JobEvent>& events, const std::string& skin, std::optional<std::string> domain,
                         const JobRequest& settings) {
    {
        auto session = open_job_session(events, settings);
        if (!session) return;
        // The view points into `domain`, which lives until the function returns.
        const auto domain_view = domain ? std::optional<std::string_view>(*domain) : std::nullopt;
        auto changed = set_default_skin(*session, domain_view, skin);
        // Closed by hand because `changed` is still needed: its error is reported inside this
        // block, and must not go out while the connection is open.
        session.reset();
        if (!changed) return report(events, JobEvent::Failed{std::move(changed.error())});
    }
    // The fresh reading shows the server's state after the change.
    run_load_defaults_job(events, settings);
}

namespace {

std::vector<std::string> domains_of(const std::optional<std::string>& domain) {
    return domain ? std::vector<std::string>{*domain} : std::vector<std::string>{};
}

// Runs `step` on a logged-in session with the history's place; reports the
// defaults it gives, or its failure.
template <class Step>
void run_history_job(const EventSink<JobEvent>& events, const JobRequest& settings, Step step) {
    // Found before connecting, so a failure here ends the job without opening a session.
    auto place = publish_place(settings);
    if (!place) return report(events, JobEvent::Failed{std::move(place.error())});
    std::expected<DefaultSkins, Error> defaults;
    {  // the connection ends before the window hears of the defaults
        auto session = open_job_session(events, settings);
        if (!session) return;
        defaults = step(*session, *place);
    }
    if (!defaults) return report(events, JobEvent::Failed{std::move(defaults.error())});
    report(events, JobEvent::Defaults{std::move(*defaults)});
}

}  // namespace

void run_publish_job(const EventSink<JobEvent>& events, std::string skin, std::optional<std::string> domain,
                     const JobRequest& settings) {
    // Whole seconds since the epoch, taken before the connection is opened, so time spent
    // connecting does not shift it.
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The step may capture by reference: it runs, at most once, before run_history_job returns.
    run_history_job(events, settings,
                    [&](Session& session, const PublishPlace& place) -> std::expected<DefaultSkins, Error> {
                        auto outcome = publish_skin(session, {skin, domains_of(domain), now}, place);
                        if (!outcome) return std::unexpected(std::move(outcome.error()));
                        return std::move(outcome->defaults);
                    });
}

void run_rollback_job(const EventSink<JobEvent>& events, std::optional<std::string> domain,
                      const JobRequest& settings) {
    run_history_job(events, settings,
                    [&](Session& session, const PublishPlace& place) -> std::expected<DefaultSkins, Error> {
                        auto outcome = roll_back(session, domains_of(domain), place);
                        if (!outcome) return std::unexpected(std::move(outcome.error()));
                        return std::move(outcome->defaults);
                    });
}

}  // namespace pelter
