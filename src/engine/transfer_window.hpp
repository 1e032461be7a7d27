// The one way a job moves many requests over one connection: several in
// flight within the job's RequestWindow (count and bytes), the oldest reply
// read whenever the window is full, so that neither side can be left writing
// to a peer that is not reading. A request the connection lost before its
// answer came is held back and sent again after a reconnect (with back-off,
// as often as the job's retries allow); a server's refusal fails its item at
// once. Once a stop is asked nothing more is sent, the answers in flight are
// waited for STOP_GRACE at most and the connection is given up. Small
// requests built one after the other go out together, in one write.
//
// A store, a read or a removal supplies only the request of item i (and what
// it weighs against the byte bound) and what to do with the reply of i or
// with its failure; the window calls them on the caller's thread.
#pragma once

#include "engine/events.hpp"
#include "engine/reconnect.hpp"
#include "pelter/error.hpp"
#include "pelter/reply_data.hpp"
#include "pelter/session.hpp"
#include "pelter/skins.hpp"
#include "pelter/store_stream.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace pelter {

// A request ready to go, and what it counts against the window's byte bound:
// a store counts its own bytes, a read the bytes its reply is expected to
// bring. `progress` follows the writing of a long request.
struct TransferRequest {
    CommandRequest command;
    std::uint64_t weight = 0;
    WriteProgress progress{};
    // A store sent while its file is read, in place of `command` (whose
    // text is then empty; its id is the stream's).
    std::optional<StoreStream> streamed{};
    // A read whose reply's data goes here as it arrives, rather than in the
    // reply (see Dispatcher::send).
    std::optional<ReplyData> data{};
};

// The reply bytes a read of a file of `size` bytes is expected to bring: its
// Base64 text and a little more; a file of unknown size counts as an empty one.
std::uint64_t expected_reply_bytes(std::optional<std::uint64_t> size);

// When the requests a broken connection lost go again.
enum class ResendLost {
    // At once, before any later item is built: a store reads and encodes its
    // file, which is not done for a connection already lost, and the files
    // go in their order.
    AtOnce,
    // Once every item has had its turn: a read costs nothing to build, and
    // the items that need no server go by as they come.
    AfterPass,
};

// What one kind of transfer does with its items, 0 to count - 1, in order.
struct TransferSteps {
    // Asked first, before room is made for the item: false when it needs no
    // request (its outcome is told by the step itself). Absent: every item does.
    std::function<bool(std::size_t item)> needs_request{};
    // Once there is room: the item's request, or the error that fails the
    // item without a request (handed to `failed`). Told here that the item
    // starts, it may be asked again for an item whose request was lost.
    std::function<std::expected<TransferRequest, Error>(Session&, std::size_t item)> request;
    // The server answered the item's request.
    std::function<void(std::size_t item, std::string reply)> answered;
    // The item failed for good: refused, not built, or lost with no
    // reconnect left (each with its own error).
    std::function<void(std::size_t item, Error error)> failed;
    // Who hears of the reconnects.
    ReconnectReports reconnects{};
};

// How a transfer ended. Without a stop everything was answered or failed;
// after one, the items whose requests went out unanswered (or were lost and
// not sent again) and those never sent.
struct TransferOutcome {
    bool stopped = false;
    std::uint64_t unanswered = 0;
    std::uint64_t not_sent = 0;
};

// Runs the requests of items 0 to count - 1 on `session` within
// `job.in_flight`, connecting again with `job`'s settings as `job.retries`
// allows; a reconnect puts the new connection into `session`.
TransferOutcome run_transfer(Session& session, const JobRequest& job, std::size_t count, const TransferSteps& steps,
                             ResendLost resend, const std::stop_token& stop);

}  // namespace pelter
