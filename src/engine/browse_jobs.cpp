/*
 * Runs each browse request as one short session: open it, make a single call to the server, close
 * it, send the outcome. The three jobs differ in that call and in the event they build from its
 * result; finish does the rest. An event sink is handed to open_job_session too, and when that
 * gives no session the job ends without sending anything itself.
 */
#include "engine/job_session.hpp"
#include "engine/browse_jobs.hpp"
#include "pelter/skins.hpp"

namespace pelter {
namespace {

// Ends the session before the result goes out, then reports the value or the error.
template <class Result, class MakeEvent>
void finish(std::optional<Session>& session, const EventSink<JobEvent>& events, Result result, MakeEvent make_event) {
    // The result is held by value, so it outlives the session it came from. Whoever receives the
    // event finds the connection already closed.
    session.reset();
    if (!result) return report(events, JobEvent::Failed{std::move(result.error())});
    report(events, make_event(std::move(*result)));
}

}  // namespace

void run_list_skins_job(const EventSink<JobEvent>& events, const JobRequest& settings) {
    auto session = open_job_session(events, settings);
    if (!session) return;
    finish(session, events, list_skins(*session),
           [](std::vector<std::string> names) { return JobEvent::Skins{std::move(names)}; });
}

void run_list_files_job(const EventSink<JobEvent>& events, const JobRequest& settings) {
    auto session = open_job_session(events, settings);
    if (!session) return;
    finish(session, events, list_skin_files(*session, settings.skin_name), [&](std::vector<SkinFile> files) {
        return JobEvent::Files{std::move(files), settings.skin_name};
    });
}

void run_read_file_job(const EventSink<JobEvent>& events, std::string file_name, const JobRequest& settings) {
    auto session = open_job_session(events, settings);
    if (!session) return;
    // The file name is moved when finish calls this, after the read has used it.
    finish(session, events, read_skin_file(*session, settings.skin_name, file_name), [&](Bytes bytes) {
        return JobEvent::FileContent{std::move(file_name), std::move(bytes)};
    });
}

}  // namespace pelter
