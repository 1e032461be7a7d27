// What went wrong, as a value: what kind of failure it was, for callers that
// decide what to do next (reconnect, go on with the next file, give up), and
// its parts, from which error_text() writes the one text that users see.
#pragma once

#include <string>
#include <string_view>

namespace pelter {

enum class ErrorKind {
    Transport,  // the connection: connecting, writing, reading, a time-out, the peer gone
    Refused,    // the server answered, with an error of its own
    BadReply,   // the server answered something that is not a well-formed answer
    LocalFile,  // a file or folder on this machine
    Input,      // what was asked cannot be asked: a bad address, a request not in flight
    Internal,   // the program itself: out of memory, an unexpected exception
};

struct Error {
    ErrorKind kind = ErrorKind::Transport;
    // The steps it happened in, outermost first, each as the text shows it:
    // "connect 127.0.0.1:4000", "read"; empty when the reason stands alone.
    std::string context;
    // The reason in words; unused when `os_error` gives it.
    std::string detail;
    // The system's error number behind it; 0 when there is none.
    int os_error = 0;

    bool operator==(const Error&) const = default;
};

// The system's message for `number`, a blank and "(os error N)": the one
// way a system error is written anywhere in the programs.
std::string os_error_text(int number);

// The context, ": ", and the reason (the system's, when there is a number).
std::string error_text(const Error& error);

// A failure whose reason is `detail`, in `context` (empty: none).
Error make_error(ErrorKind kind, std::string detail, std::string context = {});
// A failure whose reason is the system's error `number`, in `context`.
Error system_error(ErrorKind kind, int number, std::string context = {});
// The same failure, seen from the step `step` that contained it: the step
// goes in front of the context.
Error in_step(Error error, std::string_view step);

}  // namespace pelter
