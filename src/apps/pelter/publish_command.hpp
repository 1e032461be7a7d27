// pelter publish, rollback and history: the defaults a publish set, what
// they replaced, and putting that back, with the publish history kept per
// server and port in the state folder.
#pragma once

#include "apps/pelter/commands.hpp"

#include <string>
#include <vector>

namespace pelter {

int run_publish(CommandContext& context, const std::vector<std::string>& domains);
// publish --verify: the skin compared with the folder of `context.settings`
// first, as verify --strict does; any difference refuses the publish (exit
// status 2), a comparison that cannot be made fails it (1).
int run_verified_publish(CommandContext& context, const std::vector<std::string>& domains);
int run_rollback(CommandContext& context, const std::vector<std::string>& domains);
// Reads only the history: no connection, and so no password.
int run_history(CommandContext& context);

}  // namespace pelter
