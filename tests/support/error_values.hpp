// Errors in tests: an Error is written as its kind and text, and a
// result can be compared by the text its error shows.
#pragma once

#include "pelter/error.hpp"

#include <expected>
#include <ostream>
#include <string>
#include <utility>

namespace pelter {

inline const char* kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Transport: return "transport";
        case ErrorKind::Refused: return "refused";
        case ErrorKind::BadReply: return "bad reply";
        case ErrorKind::LocalFile: return "local file";
        case ErrorKind::Input: return "input";
        case ErrorKind::Internal: return "internal";
    }
    return "?";
}

inline std::ostream& operator<<(std::ostream& out, ErrorKind kind) { return out << kind_name(kind); }

inline std::ostream& operator<<(std::ostream& out, const Error& error) {
    return out << kind_name(error.kind) << " error \"" << error_text(error) << "\"";
}

// The errors a check expects, by kind.
inline Error transport(std::string detail, std::string context = {}) {
    return make_error(ErrorKind::Transport, std::move(detail), std::move(context));
}
inline Error bad_reply(std::string detail, std::string context = {}) {
    return make_error(ErrorKind::BadReply, std::move(detail), std::move(context));
}
// "server error: TEXT"
inline Error server_error(std::string text) { return make_error(ErrorKind::Refused, std::move(text), "server error"); }
// "login refused: TEXT": the server's answer to a login
inline Error login_refused(std::string text) {
    return make_error(ErrorKind::Refused, std::move(text), "login refused");
}

// `result` with its error as the text users see.
template <class T>
std::expected<T, std::string> as_text(std::expected<T, Error> result) {
    if (!result) return std::unexpected(error_text(result.error()));
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*result);
}

}  // namespace pelter
