// Between the command line and the configuration: what the options and
// operands give the choice of settings (config/target_choice.hpp), and the
// job request made from what was chosen.
#pragma once

#include "apps/pelter/arguments.hpp"
#include "config/target_choice.hpp"
#include "engine/events.hpp"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace pelter {

TargetSelection target_selection(const Arguments& args);

CommandNeeds command_needs(CommandName command, const Arguments& args);

// The settings the command line gives, the skin and folder from the operands
// unless they were left for the target.
Overrides typed_settings(CommandName command, const Arguments& args);

// The operands as the command takes them, those left out taken from the target.
std::vector<std::string> full_operands(CommandName command, const Arguments& args, const ChosenSettings& chosen);

// The job's request for the chosen settings, without a password.
JobRequest job_request(CommandName command, const Arguments& args, const ChosenSettings& chosen);

// The same with the choice's password, asked for on the terminal when it
// comes from nowhere else; with several targets each prompt says whose
// password it wants.
std::expected<JobRequest, std::string> job_request_with_password(CommandName command, const Arguments& args,
                                                                 const Choice& choice,
                                                                 const std::optional<std::string>& environment_password,
                                                                 bool several);

}  // namespace pelter
