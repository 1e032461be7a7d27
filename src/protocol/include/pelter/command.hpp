// Running one server command on a logged-in session and taking its result.
#pragma once

#include "pelter/base64.hpp"
#include "pelter/session.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace pelter {

// Sends `command` in a command request; returns the held result message
// (or the final response when no result message came).
std::expected<std::string, Error> run_cli(Session& session, std::string_view command);

// As run_cli, for a command text that is already XML-escaped (lets callers
// build big requests in one buffer).
std::expected<std::string, Error> run_cli_escaped(Session& session, std::string_view escaped_command);

// As run_cli, for a complete command request (REQ_CLI filled with `id` and
// the escaped command) that the caller built itself; `id` must have been
// taken from the session.
std::expected<std::string, Error> run_cli_request(Session& session, std::string_view request, std::string_view id);

// The text between the start tag of a cliResult message and its first
// "</cliResult>"; a view into `message`.
std::expected<std::string_view, Error> cli_result(std::string_view message);

// The decoded bytes of the [ Base64 ] block in a result text.
std::expected<Bytes, Error> data_block(std::string_view result);

}  // namespace pelter
