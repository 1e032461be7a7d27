// Running one parsed server command against the store and the cache.
#pragma once

#include "apps/qvs-devserver/command_forms.hpp"
#include "apps/qvs-devserver/server.hpp"

#include <expected>
#include <cstdint>
#include <string>

namespace pelter::devserver {

// The result text, already escaped for the result message. A file read is
// not run here: its result is sent as the file is read (open_skin_file).
std::expected<std::string, std::string> execute_command(Server& server, const Command& command);

// The names a command carries, for the request log.
std::string describe_command(const Command& command);
// As above, for a store whose data block (of `data_bytes`) was taken in as it came.
std::string describe_command(const Command& command, std::uint64_t data_bytes);

}  // namespace pelter::devserver
