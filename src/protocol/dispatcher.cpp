#include "pelter/dispatcher.hpp"

#include "message_pieces.hpp"
#include "read_reply_receiver.hpp"
#include "reply.hpp"
#include "server_message.hpp"

#include <utility>

namespace pelter {

Dispatcher::~Dispatcher() {
    if (send_failure_ && !session_.broken) session_.broken = std::move(send_failure_);
}

std::expected<Ticket, Error> Dispatcher::send(std::string_view request, std::string id, const WriteProgress& progress) {
    return send_with(std::move(id),
                     [&](const MessageSink& arrived) { return send_message(session_, request, progress, arrived); });
}

std::expected<Ticket, Error> Dispatcher::send(const StoreStream& store, const WriteProgress& progress) {
    return send_with(store.id,
                     [&](const MessageSink& arrived) { return send_store_stream(session_, store, progress, arrived); });
}

std::expected<Ticket, Error> Dispatcher::send(std::string_view request, std::string id, ReplyData data) {
    return send_with(
        std::move(id), [&](const MessageSink& arrived) { return send_message(session_, request, {}, arrived); },
        std::move(data));
}

template <typename Write>
std::expected<Ticket, Error> Dispatcher::send_with(std::string id, const Write& write, std::optional<ReplyData> data) {
    if (send_failure_) return std::unexpected(send_failure_->error);
    const bool was_broken = session_.broken.has_value();
    const bool others_open = !open_.empty();
    // Open before it is sent: its own reply may come while it is being written.
    const auto [mine, opened] = open_.try_emplace(id);
    if (opened) mine->second.data = std::move(data);
    // A server that answers before it reads on may fill the connection the
    // other way while this waits for room: what it sends is filed meanwhile.
    const MessageSink arrived = [this](std::string message) { file_early(std::move(message)); };
    if (auto sent = write(arrived); !sent) {
        if (opened) open_.erase(mine);
        hold_send_failure(was_broken, others_open);
        return std::unexpected(std::move(sent.error()));
    }
    return Ticket{std::move(id)};
}

void Dispatcher::hold_send_failure(bool was_broken, bool others_open) {
    // The peer may have answered the requests before this one and then
    // gone: their replies can still be read, so the session breaks only
    // once they have been collected.
    if (!was_broken && others_open && session_.broken) {
        send_failure_ = std::move(session_.broken);
        session_.broken.reset();
    }
}

BatchSent Dispatcher::send_batch(std::span<OutgoingRequest> requests) {
    BatchSent sent;
    if (send_failure_) {
        sent.error = send_failure_->error;
        return sent;
    }
    const bool was_broken = session_.broken.has_value();
    std::vector<std::string_view> texts;
    texts.reserve(requests.size());
    // Opened before they are sent: their replies may come while the rest is written.
    std::vector<OpenMap::iterator> opened;
    for (OutgoingRequest& request : requests) {
        texts.push_back(request.text);
        const auto [it, fresh] = open_.try_emplace(request.id);
        if (fresh) it->second.data = std::move(request.data);
        opened.push_back(fresh ? it : open_.end());
    }
    const bool others_open = open_.size() > requests.size();
    const MessageSink arrived = [this](std::string message) { file_early(std::move(message)); };
    std::size_t whole = 0;
    auto written = send_messages(session_, texts, whole, arrived);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (i < whole) sent.tickets.push_back(Ticket{std::move(requests[i].id)});
        else if (opened[i] != open_.end()) open_.erase(opened[i]);
    }
    if (!written) {
        hold_send_failure(was_broken, others_open || whole > 0);
        sent.error = std::move(written.error());
    }
    return sent;
}

Dispatcher::OpenMap::iterator Dispatcher::owner_of(const ServerMessage& message) {
    if (!message.id) return open_.end();
    auto it = open_.find(*message.id);
    if (it == open_.end() || it->second.outcome) return open_.end();
    return it;
}

Dispatcher::Filed Dispatcher::file(Pending& pending, const ServerMessage& read, std::string&& message,
                                   const ReadReplyReceiver* streamed) {
    if (read.kind == MessageKind::CliResult) {
        // The first result message is the ticket's due; a later one replaces it.
        const bool again = pending.held.has_value();
        pending.held = std::move(message);
        if (pending.data) {
            // A result that came whole brings its data in its text: what
            // an earlier one streamed is dropped.
            pending.data_fault = streamed ? streamed->data_fault() : std::nullopt;
            if (!streamed) {
                if (auto begun = pending.data->begin(); !begun) pending.data_fault = std::move(begun.error());
            }
        }
        return again ? Filed::Extra : Filed::Due;
    }
    if (read.kind != MessageKind::Response) return Filed::Extra;
    if (read.error_text) pending.outcome = std::unexpected(refused_error(std::string(*read.error_text)));
    else if (pending.held) pending.outcome = held_outcome(pending);
    else pending.outcome = std::move(message);
    return Filed::Final;
}

std::expected<std::string, Error> Dispatcher::held_outcome(Pending& pending) {
    if (pending.data_fault) return std::unexpected(*pending.data_fault);
    return std::move(*pending.held);
}

std::expected<std::string, Error> Dispatcher::unanswered_outcome(Pending& pending, Error why) {
    // A command keeps a result that came whole; a read whose data goes into
    // a file is good only once its response says so: the server may yet
    // have answered with an error.
    if (pending.held && !pending.data) return held_outcome(pending);
    return std::unexpected(std::move(why));
}

ReadReplyReceiver* Dispatcher::receiver_for(std::string_view start) {
    const ServerMessage read = read_server_message(start);
    if (read.kind != MessageKind::CliResult || read.body_start == 0) return nullptr;
    const auto owner = owner_of(read);
    if (owner == open_.end() || !owner->second.data) return nullptr;
    receiving_ = std::make_shared<ReadReplyReceiver>(*owner->second.data, read.body_start);
    return receiving_.get();
}

void Dispatcher::file_early(std::string message) {
    // A message of no open ticket is dropped: the wait it would have counted
    // against has not begun, and the stall limit bounds a peer that only chatters.
    const ServerMessage read = read_server_message(message);
    if (const auto owner = owner_of(read); owner != open_.end()) (void)file(owner->second, read, std::move(message));
}

void Dispatcher::fail_open(const Error& error) {
    for (auto& [id, pending] : open_) {
        if (pending.outcome) continue;
        pending.outcome = unanswered_outcome(pending, error);
    }
    send_failure_.reset();  // the session itself is broken now
}

std::expected<std::string, Error> Dispatcher::finish(OpenMap::iterator ticket) {
    auto outcome = std::move(*ticket->second.outcome);
    open_.erase(ticket);
    if (open_.empty() && send_failure_ && !session_.broken) {
        session_.broken = std::move(send_failure_);
        send_failure_.reset();
    }
    return outcome;
}

std::expected<std::string, Error> Dispatcher::collect(const Ticket& ticket) {
    const auto it = open_.find(ticket.id);
    if (it == open_.end())
        return std::unexpected(make_error(ErrorKind::Input, "no request " + ticket.id + " in flight"));
    Pending& mine = it->second;
    if (mine.outcome) return finish(it);
    // The whole reply, result message and final response, within one time-out.
    const Deadline deadline = reply_deadline(session_);
    const ReceiverChoice choose = [this](std::string_view start) { return receiver_for(start); };
    for (int count = 0; count < REPLY_LIMITS.command_messages;) {
        auto message = receive_message(session_, deadline, choose);
        const std::shared_ptr<ReadReplyReceiver> streamed = std::move(receiving_);
        if (!message) {
            if (session_.broken) fail_open(message.error());
            else mine.outcome = unanswered_outcome(mine, std::move(message.error()));
            return finish(it);
        }
        const ServerMessage read = read_server_message(*message);
        const auto owner = owner_of(read);
        if (owner == open_.end()) {
            ++count;  // of no request in flight: skipped
            continue;
        }
        // Another ticket's due (its first result, its response) does not
        // count against this wait; anything more is counted like a stray.
        const bool awaited = owner == it;
        const Filed filed = file(owner->second, read, std::move(*message), streamed.get());
        if (awaited || filed == Filed::Extra) ++count;
        if (awaited && filed == Filed::Final) return finish(it);
    }
    mine.outcome = unanswered_outcome(mine, make_error(ErrorKind::BadReply, "no cli response"));
    return finish(it);
}

}  // namespace pelter
