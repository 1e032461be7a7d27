// Several command requests in flight on one session: each request sent gets
// a ticket, and the reply of any ticket can be collected in any order. A
// reply is matched to its request by the id it carries, never by its
// position in the stream: a server may answer pipelined requests in another
// order than they were sent.
#pragma once

#include "pelter/reply_data.hpp"
#include "pelter/session.hpp"
#include "pelter/store_stream.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelter {

struct ServerMessage;
class ReadReplyReceiver;

// How much a transfer keeps in flight on one connection: at most `requests`
// requests, holding (or, for reads, expected to bring back) at most `bytes`
// bytes together; a single request bigger than `bytes` goes alone. The byte
// bound keeps both sides' socket buffers from filling in both directions at
// once, and the memory a transfer holds small.
struct RequestWindow {
    std::size_t requests;
    std::uint64_t bytes;
    bool operator==(const RequestWindow&) const = default;
};
inline constexpr RequestWindow DEFAULT_REQUEST_WINDOW{.requests = 1024, .bytes = std::uint64_t{8} << 20};

// A request in flight: the id its reply carries.
struct Ticket {
    std::string id;
};

// A complete command request and the id taken for it from the session.
struct OutgoingRequest {
    std::string_view text;
    std::string id;
    // A read whose reply's data goes here as it arrives (see send).
    std::optional<ReplyData> data{};
};

// What a batch of requests gave: a ticket for each request the server took
// whole, in order, and, when the write failed, why the rest were not sent.
struct BatchSent {
    std::vector<Ticket> tickets;
    std::optional<Error> error;
};

class Dispatcher {
public:
    explicit Dispatcher(Session& session) noexcept : session_(session) {}
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;
    // A send failure held back for the replies still due breaks the session now.
    ~Dispatcher();

    // Sends a complete command request whose id `id` was taken from the
    // session. A send that fails gives no ticket; replies already on their
    // way for the tickets open before it can still be collected. While the
    // send waits for the server to take more bytes, the messages that come
    // are filed with their open tickets, so that a server that writes before
    // it reads on is not left waiting for this side, nor this side for it.
    // `progress` follows the writing of a long request (see send_message).
    std::expected<Ticket, Error> send(std::string_view request, std::string id, const WriteProgress& progress = {});
    // The same for a read whose reply's data goes to `data` as it arrives:
    // a result message of the ticket that is still arriving is decoded into
    // it a piece at a time, and its reply is then the message without its
    // data ("[]" in its place). One that came whole meanwhile is its reply
    // as it stands, and `data` is begun afresh. A fault of the data the
    // reply brought (its Base64, or `data`'s own error) is the ticket's
    // failure once its response has come, as a whole reply's would be when
    // read. Unlike a command's, such a result is never taken without its
    // response: a connection that breaks before it fails the read.
    std::expected<Ticket, Error> send(std::string_view request, std::string id, ReplyData data);
    // The same for a store sent while its file is read (its id is the
    // ticket's). A store its reader cut short fails with the reader's error;
    // the connection is given up then, once the replies due before it are in.
    std::expected<Ticket, Error> send(const StoreStream& store, const WriteProgress& progress = {});

    // Sends several requests in one write, as send would one after the
    // other: the bytes on the wire are the same. A write that fails part-way
    // gives tickets to the requests before the one it stopped in.
    BatchSent send_batch(std::span<OutgoingRequest> requests);

    // The reply of `ticket`, as run_cli gives it: its held result message,
    // else its final response; "server error: ..." for an error response.
    // Messages of other open tickets met on the way are kept for them. The
    // whole wait lasts at most the session's receive time-out from now, and
    // reads at most REPLY_LIMITS.command_messages messages that are not
    // another ticket's. A connection that breaks fails every open ticket
    // with its error (a ticket whose result message came whole before keeps
    // it, as a single command does, unless it is a read sent with a
    // ReplyData).
    std::expected<std::string, Error> collect(const Ticket& ticket);

    // Whether the connection under it has broken (closed, reset, timed out,
    // a send that failed): a failure then is the transport's, and the same
    // request may succeed on a new connection; a server error reply is not.
    bool connection_lost() const noexcept { return session_.broken.has_value() || send_failure_.has_value(); }

    // Tickets sent and not yet collected.
    std::size_t open() const noexcept { return open_.size(); }

private:
    // Sends with `write` (given the sink for what arrives meanwhile) a
    // request whose reply carries `id`.
    template <typename Write>
    std::expected<Ticket, Error> send_with(std::string id, const Write& write, std::optional<ReplyData> data = {});

    struct Pending {
        std::optional<std::string> held;                           // its result message, until the response comes
        std::optional<std::expected<std::string, Error>> outcome;  // once known
        std::optional<ReplyData> data;                             // where a streamed read's data goes
        std::optional<Error> data_fault;                           // why the data `held` brought is no good
    };
    using OpenMap = std::map<std::string, Pending, std::less<>>;

    // What a message was to the ticket it belongs to.
    enum class Filed {
        Due,    // its first result message, held
        Final,  // its final response: the ticket's outcome is known
        Extra,  // a further result, or a message that is neither
    };
    // `read` is what `message` says, views into it: they are used before it is moved.
    // `streamed`: the receiver that took the message in, when one did.
    Filed file(Pending& pending, const ServerMessage& read, std::string&& message,
               const ReadReplyReceiver* streamed = nullptr);
    // The receiver for a message still arriving, when it is a streamed read's result.
    ReadReplyReceiver* receiver_for(std::string_view start);
    // What `held` makes of the ticket's outcome.
    static std::expected<std::string, Error> held_outcome(Pending& pending);
    // The outcome of a ticket whose response will not come, for `why`.
    static std::expected<std::string, Error> unanswered_outcome(Pending& pending, Error why);
    // Files a message that came while a send waited.
    void file_early(std::string message);
    // The open ticket whose id the message carries, whose outcome is not yet known.
    OpenMap::iterator owner_of(const ServerMessage& message);
    void fail_open(const Error& error);
    // After a send that failed with `was_broken` and `others_open` as they
    // were before it: holds the failure back while replies are still due.
    void hold_send_failure(bool was_broken, bool others_open);
    std::expected<std::string, Error> finish(OpenMap::iterator ticket);

    Session& session_;
    OpenMap open_;
    // A send that failed while replies were still due: later sends fail with
    // it, and it breaks the session once nothing more is due.
    std::optional<SessionFailure> send_failure_;
    // The receiver of the message being taken in, while it is.
    std::shared_ptr<ReadReplyReceiver> receiving_;
};

}  // namespace pelter
