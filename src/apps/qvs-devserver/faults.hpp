// Faults the server can be told to commit (--fault), so that the client's
// handling of broken connections, silent servers, bad and oversized frames
// and refused files can be tested against a real peer. Each connection
// counts its own requests; every fault applies to every connection, except
// a "-once" fault, which fires on the first connection that gets that far
// and never again on this server (so that a client that reconnects can go on).
#pragma once

#include "apps/qvs-devserver/command_forms.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelter::devserver {

enum class FaultKind {
    CloseAtLogin,        // read the login request, close without a reply
    CloseAtCommand,      // close when the Nth command, or the first of a kind, arrives
    CloseMidUpload,      // close while the Nth store request is still arriving
    CloseMidUploadOnce,  // the same, on one connection of the server only
    CloseAtCommandOnce,  // close at the Nth command, on one connection of the server only
    StallAfter,          // answer N requests, then read on but never answer
    Garbage,             // the reply to request N is bytes that are not UTF-8
    PartialFrame,        // half of the reply's first message to request N, then close
    LongError,           // request N gets a server error of LONG_ERROR_BYTES of text
    SplitReplies,        // every reply in pieces of a few bytes, sent apart
    ReorderReplies,      // the replies of requests that arrived together, last first
    HugeReply,           // every file read is answered with MB MiB of Base64 text
    HugeFrame,           // the first command gets MB MiB without a zero byte, then a close
    RefuseFile,          // a store of this file name gets a server error
    CorruptStore,        // a store of this file name keeps other bytes than it was sent
    SlowReplies,         // every command waits N ms before it is carried out
    NoRemoval,           // the store command's removal form is refused, as a server without it would
};

struct Fault {
    FaultKind kind;
    std::uint64_t number = 0;              // N, or MB for the huge faults
    std::optional<CommandKind> command{};  // close-at-command by kind
    std::string file{};                    // refuse-file, corrupt-store
};

// "KIND" or "KIND:ARG", as given to --fault.
std::expected<Fault, std::string> parse_fault(std::string_view text);

// The --fault part of the help text.
std::string fault_help();

// The kind names accepted by close-at-command, as in "close-at-command:clear-cache".
std::string_view command_kind_name(CommandKind kind);

// The error text of a refused store.
inline constexpr std::string_view REFUSED_FILE_ERROR = "file refused";
// The error text of a removal under --fault no-removal: what a server whose
// store command has only its DATA form says of the word in its place.
inline constexpr std::string_view NO_REMOVAL_ERROR = "syntax error: DATA expected after the file name";

// The length of a long-error fault's error text, and the text.
inline constexpr std::size_t LONG_ERROR_BYTES = 1 << 20;
std::string long_error_text();

// The text a huge reply's Base64 encodes, repeated: its length is a multiple
// of 3 so that each repetition is encoded alike.
std::string_view huge_reply_pattern();

// What has arrived on one connection so far.
struct FaultCounts {
    std::uint64_t requests = 0;
    std::uint64_t commands = 0;
    std::uint64_t stores = 0;
};

enum class FaultAction {
    Serve,          // as usual
    Close,          // close at once, without a reply
    Ignore,         // no reply; the connection stays open
    Garbage,        // bytes that are not UTF-8 instead of the reply
    PartialFrame,   // the start of the reply, then close
    Refuse,         // a server error instead of storing
    RefuseRemoval,  // the error of a server that does not know the removal form
    Corrupt,        // store the file with its first byte changed, and answer as usual
    LongError,      // a server error of long_error_text()
    HugeReply,      // a valid result of `huge_bytes` Base64 characters
    HugeFrame,      // `huge_bytes` without a terminator, then close
};

struct FaultDecision {
    FaultAction action = FaultAction::Serve;
    std::uint64_t huge_bytes = 0;
};

// Counts a request that has been read and parsed (`command` for a command
// request whose text parsed) and decides what becomes of it.
// `once_spent` is the server's: set when a "-once" fault has fired.
FaultDecision decide_fault(const std::vector<Fault>& faults, FaultCounts& counts, bool is_login, const Command* command,
                           std::atomic<bool>& once_spent);

// Whether to close while a request is still arriving, `pending` bytes of it in.
bool close_while_arriving(const std::vector<Fault>& faults, const FaultCounts& counts, std::size_t pending,
                          std::atomic<bool>& once_spent);

bool split_replies(const std::vector<Fault>& faults);
bool reorder_replies(const std::vector<Fault>& faults);
// The wait of slow-replies before each command; zero without it.
std::chrono::milliseconds reply_delay(const std::vector<Fault>& faults);

// The reply bytes of a Garbage decision: not UTF-8, zero-terminated.
std::string garbage_reply();

}  // namespace pelter::devserver
