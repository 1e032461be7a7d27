// Where a job's events go. A job calls its sink on the thread it runs on, one
// event at a time and in order; the terminal program prints from its sink,
// the window's sink feeds the channel its frames drain.
#pragma once

#include "runtime/channel.hpp"

#include <functional>
#include <utility>

namespace pelter {

template <class Event>
class EventSink {
public:
    using Deliver = std::function<void(Event)>;

    // NOLINTNEXTLINE(google-explicit-constructor): a function is a sink
    EventSink(Deliver deliver) : deliver_(std::move(deliver)) {}
    // A channel's sending end as a sink; an event sent after the receiver
    // has gone is dropped, as a job whose window has closed runs on.
    // NOLINTNEXTLINE(google-explicit-constructor): a channel is a sink
    EventSink(const Sender<Event>& sender) : deliver_([sender](Event event) { (void)sender.send(std::move(event)); }) {}

    // Reports one event; true, as a sink never refuses one.
    bool send(Event event) const {
        deliver_(std::move(event));
        return true;
    }

private:
    Deliver deliver_;
};

}  // namespace pelter
