// A job body called on the caller's own thread, as the terminal program
// calls them: an exception it throws (std::bad_alloc above all) ends it with
// a Failed event like any other failure, rather than ending the program.
#pragma once

#include "runtime/event_sink.hpp"
#include "runtime/job_guard.hpp"

#include <exception>
#include <utility>

namespace pelter {

// Calls `body()`; should it throw, `events` gets Event::Failed with the
// exception's text. Should even that throw (no memory left for the event),
// the body ends without its last event.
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

}  // namespace pelter
