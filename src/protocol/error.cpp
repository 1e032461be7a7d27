/*
 * Builds errors and renders them as text. An error made here carries either a detail or a system
 * error number, and its context names the steps that led to it, outermost first.
 */
#include "pelter/error.hpp"

#include <cstring>
#include <utility>

namespace pelter {

std::string os_error_text(int number) {
    char buffer[256];
    // The GNU strerror_r: thread-safe, gives either `buffer` or a static text.
    const char* message = strerror_r(number, buffer, sizeof buffer);
    return std::string(message) + " (os error " + std::to_string(number) + ")";
}

std::string error_text(const Error& error) {
    // Zero means no system error; any other number takes precedence over the detail.
    std::string reason = error.os_error != 0 ? os_error_text(error.os_error) : error.detail;
    if (error.context.empty()) return reason;
    return error.context + ": " + reason;
}

Error make_error(ErrorKind kind, std::string detail, std::string context) {
    return Error{kind, std::move(context), std::move(detail), 0};
}

Error system_error(ErrorKind kind, int number, std::string context) {
    return Error{kind, std::move(context), {}, number};
}

// Callers add steps from the inside out: context "read" put in step "login" becomes "login: read".
Error in_step(Error error, std::string_view step) {
    if (step.empty()) return error;
    error.context = error.context.empty() ? std::string(step) : std::string(step) + ": " + error.context;
    return error;
}

}  // namespace pelter
