#include "engine/transfer_window.hpp"

#include "engine/job_session.hpp"
#include "engine/stop_grace.hpp"
#include "pelter/dispatcher.hpp"

#include <algorithm>
#include <deque>
#include <numeric>
#include <utility>
#include <vector>

namespace pelter {

std::uint64_t expected_reply_bytes(std::optional<std::uint64_t> size) {
    constexpr std::uint64_t ENVELOPE = 256;
    return (size.value_or(0) + 2) / 3 * 4 + ENVELOPE;
}

namespace {

// A request that has gone out and whose reply is still due.
struct InFlight {
    std::size_t item;
    Ticket ticket;
    std::uint64_t weight;
};

// A request the connection lost before its answer came: it goes again after
// a reconnect, or its item fails with `error` when none is left.
struct Lost {
    std::size_t item;
    Error error;
};

// A request built and not yet written: small ones wait to go together.
struct Ready {
    std::size_t item;
    TransferRequest request;
};

// Small requests are written together, up to these many or bytes: one system
// call for many files, the bytes on the wire the same. A longer request goes
// in a write of its own, which can follow its progress.
constexpr std::size_t BATCH_REQUESTS = 64;
constexpr std::size_t BATCH_BYTES = std::size_t{256} << 10;
// A full window frees room for this share of it at once, so that the
// requests built meanwhile can go together.
constexpr std::size_t ROOM_SHARE = 16;

// Only the transport's failures are losses: the server may simply not have
// had the request, and a new connection can carry it.
bool is_loss(const Error& error) { return error.kind == ErrorKind::Transport; }

class TransferWindow {
public:
    TransferWindow(Session& session, const JobRequest& job, const TransferSteps& steps, const std::stop_token& stop)
        : session_(session), job_(job), steps_(steps), stop_(stop), reconnects_(job), hold_lost_(job.retries > 0) {
        dispatcher_.emplace(session_);
    }

    // Whether a stop has been asked: nothing may be sent any more.
    bool stopped() const noexcept { return stop_.stop_requested(); }

    // Requests sent whose answers did not come before the stop's wait ended.
    std::uint64_t unanswered() const noexcept { return unanswered_; }

    // Room for one more request, by count (or, once stopped, none is needed).
    // A full window sends what is ready and then takes the oldest answers,
    // as many as a share of the window.
    void make_room() {
        const std::size_t limit = std::max<std::size_t>(job_.in_flight.requests, 1);
        if (in_flight_.size() + ready_.size() < limit) return;
        flush();
        const std::size_t room = std::max<std::size_t>(limit / ROOM_SHARE, 1);
        while (in_flight_.size() + room > limit && !in_flight_.empty()) {
            if (stopped()) return settle();
            collect_oldest();
        }
    }

    // Sends the item's request once its weight fits (a request heavier than
    // the whole bound goes alone); a small one waits for others to go with
    // it. False when a stop came first and it was not sent. A failure to
    // send is the item's, taken after every request before it has been
    // answered.
    bool send(std::size_t item, TransferRequest request) {
        const std::uint64_t limit = job_.in_flight.bytes;
        while (!stopped() && (!in_flight_.empty() || !ready_.empty()) &&
               bytes_ + ready_bytes_ + request.weight > limit) {
            if (!ready_.empty()) flush();
            else collect_oldest();
        }
        if (stopped()) {
            flush();
            settle();
            return false;
        }
        // A streamed store goes a piece at a time; it and a long request go in
        // a write of their own, after those ready.
        const bool small = !request.streamed && request.command.text.size() < BATCH_BYTES;
        if (!small) flush();
        ready_bytes_ += request.weight;
        ready_text_ += request.command.text.size();
        ready_.push_back({item, std::move(request)});
        // On a connection known lost each request fails as it comes, as it would alone.
        const bool room = ready_.size() < BATCH_REQUESTS && ready_text_ < BATCH_BYTES;
        if (small && room && !dispatcher_->connection_lost()) return true;
        flush();
        return true;
    }

    // Every request ready sent, each as it would go alone: a failed write
    // fails the requests it did not carry, after the answers before them.
    // Those built before a stop came still go, as each would have gone
    // before the stop was seen.
    void flush() {
        if (ready_.empty()) return;
        std::vector<Ready> batch = std::exchange(ready_, {});
        ready_bytes_ = 0;
        ready_text_ = 0;
        if (batch.size() == 1) send_one(std::move(batch.front()));
        else send_together(batch);
    }

    // Every answer taken, or, once stopped, those that come in time.
    void drain() {
        flush();
        while (!in_flight_.empty()) {
            if (stopped()) return settle();
            collect_oldest();
        }
    }

    // After a lost connection: takes what is still in flight, connects and
    // logs in again and puts the lost items at the front of `queue`, in their
    // order; true then. When no reconnect is left, the lost items fail with
    // their errors, and from then on a loss fails its item at once. After a
    // stop they are unanswered: the connection broke before their answers came.
    bool recover(std::deque<std::size_t>& queue) {
        if (lost_.empty()) return false;
        drain();
        if (stopped()) return count_lost_unanswered();
        std::ranges::sort(lost_, {}, &Lost::item);
        if (!reconnect(lost_.front().error)) {
            hold_lost_ = false;
            if (stopped()) return count_lost_unanswered();  // the stop cut the reconnect short
            for (Lost& lost : lost_) steps_.failed(lost.item, std::move(lost.error));
            lost_.clear();
            return false;
        }
        for (auto it = lost_.rbegin(); it != lost_.rend(); ++it) queue.push_front(it->item);
        lost_.clear();
        return true;
    }

private:
    std::expected<Ticket, Error> send_request(TransferRequest& request) {
        if (request.streamed) return dispatcher_->send(*request.streamed, request.progress);
        if (request.data) return dispatcher_->send(request.command.text, std::move(request.command.id), *request.data);
        return dispatcher_->send(request.command.text, std::move(request.command.id), request.progress);
    }

    void send_one(Ready ready) {
        TransferRequest& request = ready.request;
        auto ticket = send_request(request);
        if (!ticket) {
            // A store its own file cut short gave the connection up: its item
            // fails for its file's reason, and the rest go on a new connection.
            const bool given_up = !is_loss(ticket.error()) && dispatcher_->connection_lost();
            drain();
            request_failed(ready.item, std::move(ticket.error()));
            if (given_up && !stopped()) reopen();
            return;
        }
        in_flight_.push_back({ready.item, std::move(*ticket), request.weight});
        bytes_ += request.weight;
    }

    void send_together(std::vector<Ready>& batch) {
        std::vector<OutgoingRequest> outgoing;
        outgoing.reserve(batch.size());
        for (Ready& ready : batch)
            outgoing.push_back({ready.request.command.text, std::move(ready.request.command.id), ready.request.data});
        BatchSent sent = dispatcher_->send_batch(outgoing);
        for (std::size_t i = 0; i < sent.tickets.size(); ++i) {
            in_flight_.push_back({batch[i].item, std::move(sent.tickets[i]), batch[i].request.weight});
            bytes_ += batch[i].request.weight;
        }
        if (!sent.error) return;
        // What the write did not carry fails as each would have on its own,
        // after the answers of what it did.
        drain();
        for (std::size_t i = sent.tickets.size(); i < batch.size(); ++i) request_failed(batch[i].item, *sent.error);
    }

    bool count_lost_unanswered() {
        unanswered_ += lost_.size();
        lost_.clear();
        return false;
    }

    InFlight take_oldest() {
        InFlight oldest = std::move(in_flight_.front());
        in_flight_.pop_front();
        bytes_ -= oldest.weight;
        return oldest;
    }

    void collect_oldest() {
        InFlight oldest = take_oldest();
        auto reply = dispatcher_->collect(oldest.ticket);
        if (!reply) return request_failed(oldest.item, std::move(reply.error()));
        steps_.answered(oldest.item, std::move(*reply));
    }

    // After a stop: the answers that come within the grace; then the
    // connection is given up, and the requests still unanswered (or whose
    // connection broke meanwhile) are counted.
    void settle() {
        const auto end = stop_grace_end();
        while (!in_flight_.empty() && !dispatcher_->connection_lost() && wait_until_grace_end(session_, end)) {
            InFlight oldest = take_oldest();
            auto reply = dispatcher_->collect(oldest.ticket);
            if (reply) steps_.answered(oldest.item, std::move(*reply));
            else if (dispatcher_->connection_lost()) ++unanswered_;
            else steps_.failed(oldest.item, std::move(reply.error()));  // the server refused it
        }
        unanswered_ += in_flight_.size();
        in_flight_.clear();
        bytes_ = 0;
        give_up_connection(session_);
    }

    // A loss is held back while a reconnect may still carry the request;
    // after a stop (whose watchdog may have cut the wait) it is unanswered.
    void request_failed(std::size_t item, Error error) {
        if (is_loss(error) && stopped()) {
            ++unanswered_;
            return;
        }
        if (is_loss(error) && hold_lost_) return lost_.push_back({item, std::move(error)});
        steps_.failed(item, std::move(error));
    }

    // Connects and logs in again at once, for a connection this side gave
    // up; nothing was wrong with it, so no reconnect is used up. When that
    // fails the session stays broken, and the next request is lost as on
    // any broken connection.
    void reopen() {
        dispatcher_.reset();
        if (auto fresh = open_logged_in_session(job_)) {
            const auto held = watchdog_.hold();
            session_ = std::move(*fresh);
        }
        dispatcher_.emplace(session_);
    }

    // Connects and logs in again, after a back-off, until it works or the
    // job's reconnects are used up.
    bool reconnect(Error error) {
        dispatcher_.reset();  // it belongs to the broken connection
        auto fresh = reconnects_.reconnect(error, stop_, [this](const ReconnectAttempt& attempt) {
            if (steps_.reconnects.reconnecting) steps_.reconnects.reconnecting(attempt);
        });
        if (fresh) {
            {
                const auto held = watchdog_.hold();
                session_ = std::move(*fresh);
            }
            if (steps_.reconnects.reconnected) steps_.reconnects.reconnected();
        }
        // Else still broken: every later request fails with its error.
        dispatcher_.emplace(session_);
        return fresh.has_value();
    }

    Session& session_;
    std::optional<Dispatcher> dispatcher_;  // on the connection of the moment
    const JobRequest& job_;
    const TransferSteps& steps_;
    const std::stop_token& stop_;
    std::deque<InFlight> in_flight_;
    std::uint64_t bytes_ = 0;  // the weight in flight
    std::vector<Ready> ready_;
    std::uint64_t ready_bytes_ = 0;  // their weight
    std::size_t ready_text_ = 0;     // their length
    std::vector<Lost> lost_;
    std::uint64_t unanswered_ = 0;
    Reconnects reconnects_;
    bool hold_lost_;
    StopWatchdog watchdog_{session_, stop_};  // last: it watches the connection of the moment
};

// Sends the items of `queue` in turn until it is empty or a stop comes, which
// leaves the items not sent in it. With ResendLost::AtOnce, the items a lost
// connection took go again before the next new one.
void send_turns(Session& session, TransferWindow& window, const TransferSteps& steps, ResendLost resend,
                std::deque<std::size_t>& queue) {
    while (!queue.empty()) {
        const std::size_t item = queue.front();
        if (steps.needs_request && !steps.needs_request(item)) {
            queue.pop_front();
            continue;
        }
        // With one request in flight, the earlier item's outcome comes before
        // this item's start, as when each request waited for its reply.
        window.make_room();
        if (window.stopped()) return;
        if (resend == ResendLost::AtOnce && window.recover(queue)) continue;
        queue.pop_front();
        auto request = steps.request(session, item);
        if (!request) {
            steps.failed(item, std::move(request.error()));
            continue;
        }
        if (!window.send(item, std::move(*request))) {
            queue.push_front(item);
            return;
        }
    }
}

}  // namespace

TransferOutcome run_transfer(Session& session, const JobRequest& job, std::size_t count, const TransferSteps& steps,
                             ResendLost resend, const std::stop_token& stop) {
    TransferWindow window(session, job, steps, stop);
    std::deque<std::size_t> queue(count);
    std::iota(queue.begin(), queue.end(), std::size_t{0});
    do {
        send_turns(session, window, steps, resend, queue);
        // Every request is answered before the transfer ends; one the
        // connection lost at the end goes again too.
        window.drain();
    } while (!window.stopped() && window.recover(queue));
    if (!window.stopped()) return {};
    window.recover(queue);  // a stop sends nothing more: the lost ones are unanswered
    return {.stopped = true, .unanswered = window.unanswered(), .not_sent = queue.size()};
}

}  // namespace pelter
