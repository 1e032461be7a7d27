// Keeps an exception from ending a worker thread, and with it the program:
// a job body that throws (std::bad_alloc above all, which the standard library
// throws where memory runs out) ends with a Failed event like any other failure.
#pragma once

#include "runtime/channel.hpp"
#include "runtime/event_sink.hpp"
#include "pelter/error.hpp"

#include <exception>
#include <new>
#include <stop_token>
#include <string>
#include <utility>

namespace pelter {

// The error of the Failed event for the exception that ended a job.
inline Error job_exception_error(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        return make_error(ErrorKind::Internal, "out of memory");
    } catch (const std::exception& e) {
        return make_error(ErrorKind::Internal, e.what(), "internal error");
    } catch (...) {
        return make_error(ErrorKind::Internal, "unknown exception", "internal error");
    }
}

// Calls `body()` on the caller's thread, as the terminal program calls a
// job. Should it throw, `events` gets Event::Failed with the exception's
// text; should even that throw (no memory left for the event), the body
// ends without its last event.
template <class Event, class Body>
void call_guarded(const EventSink<Event>& events, Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
    } catch (...) {
        try {
            events.send(Event{typename Event::Failed{job_exception_error(std::current_exception())}});
        } catch (...) {}
    }
}

// Runs `body(events, inputs...)`, guarded as call_guarded does: its reader
// sees the Failed event, or the channel close.
template <class Event, class Body, class... Inputs>
void run_guarded(Body body, Sender<Event> events, Inputs... inputs) noexcept {
    const EventSink<Event> last_word(events);  // still open once the body's end is gone
    call_guarded(last_word, [&] { body(std::move(events), std::move(inputs)...); });
}

// What a worker thread runs: `body` with its sending end and inputs, guarded.
template <class Event, class Body, class... Inputs>
auto guarded_job(Body body, Sender<Event> events, Inputs... inputs) {
    return [body, events = std::move(events), ... inputs = std::move(inputs)]() mutable noexcept {
        run_guarded(body, std::move(events), std::move(inputs)...);
    };
}

// The same for a body that can be stopped: what a JobOwner's thread runs,
// `body(events, inputs..., stop)` with the thread's stop token, guarded.
template <class Event, class Body, class... Inputs>
auto stoppable_guarded_job(Body body, Sender<Event> events, Inputs... inputs) {
    return [body, events = std::move(events), ... inputs = std::move(inputs)](std::stop_token stop) mutable noexcept {
        run_guarded(body, std::move(events), std::move(inputs)..., std::move(stop));
    };
}

// What a worker thread runs for an engine entry, `entry(request, sink, stop)`:
// the entry reporting to `events` through a sink made from it, guarded.
template <class Event, class Entry, class Request>
auto guarded_entry(Entry entry, Sender<Event> events, Request request, std::stop_token stop = {}) {
    return guarded_job(
        [entry](Sender<Event> sender, Request asked, std::stop_token stop_asked) {
            entry(asked, EventSink<Event>(sender), std::move(stop_asked));
        },
        std::move(events), std::move(request), std::move(stop));
}

// The same for a JobOwner's thread: the entry is given the thread's stop token.
template <class Event, class Entry, class Request>
auto stoppable_guarded_entry(Entry entry, Sender<Event> events, Request request) {
    return stoppable_guarded_job(
        [entry](Sender<Event> sender, Request asked, std::stop_token stop_asked) {
            entry(asked, EventSink<Event>(sender), std::move(stop_asked));
        },
        std::move(events), std::move(request));
}

}  // namespace pelter
