/*
 * Carries out a publish or a roll-back from start to end and sends an event at each stage. Both go
 * through run_change, which prepares the place and the session and then calls the step it was
 * given. That step sends the closing event, so each run ends with either its result or one Failed.
 */
#include "engine/default_change_job.hpp"

#include "engine/job_session.hpp"

#include <chrono>
#include <utility>

namespace pelter {
namespace {

// Each event built from its alternative in place.
template <class Step>
void report(const EventSink<DefaultChangeEvent>& events, Step step) {
    events.send(DefaultChangeEvent{std::move(step)});
}

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Runs `change(session, place)` on a logged-in session with the history's
// place, and reports the event it gives or its failure.
template <class Change>
void run_change(const DefaultChangeRequest& request, const EventSink<DefaultChangeEvent>& events, Change change) {
    // Settled before connecting, so a failure here costs no connection and Failed is then the one
    // event sent.
    auto place = publish_place(request.job);
    if (!place) return report(events, DefaultChangeEvent::Failed{std::move(place.error())});
    report(events, DefaultChangeEvent::Connecting{});
    auto session = open_logged_in_session(request.job);
    if (!session) return report(events, DefaultChangeEvent::Failed{std::move(session.error())});
    report(events, DefaultChangeEvent::Changing{});
    // The step reports its own outcome, and the session stays open until it has returned.
    change(*session, *place);
}

}  // namespace

void run_publish_change(const DefaultChangeRequest& request, const EventSink<DefaultChangeEvent>& events) {
    run_change(request, events, [&](Session& session, const PublishPlace& place) {
        // The time is taken inside the step, after the login, so a slow connection does not make
        // the stamp too early.
        auto outcome = publish_skin(session, {request.job.skin_name, request.domains, now_seconds()}, place);
        if (!outcome) return report(events, DefaultChangeEvent::Failed{std::move(outcome.error())});
        report(events, DefaultChangeEvent::Published{std::move(outcome->publish)});
    });
}

void run_rollback_change(const DefaultChangeRequest& request, const EventSink<DefaultChangeEvent>& events) {
    // The request's domains choose what is rolled back; the skin name is not used in this step.
    run_change(request, events, [&](Session& session, const PublishPlace& place) {
        auto outcome = roll_back(session, request.domains, place);
        if (!outcome) return report(events, DefaultChangeEvent::Failed{std::move(outcome.error())});
        report(events, DefaultChangeEvent::RolledBack{std::move(outcome->restored)});
    });
}

}  // namespace pelter
