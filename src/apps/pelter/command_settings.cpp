/*
 * Carries the parsed command line into the choice of settings, and the chosen settings back into a
 * job. The target selection, needs and typed settings describe what the user asked for;
 * full_operands and the job requests take the ChosenSettings that come out. All of this hinges on
 * operands_from_target, which says whether the leading operands were typed or are for the target
 * to give. Folder use and operand counts are asked with `args`, because options can change them
 * for the same command.
 */
#include "apps/pelter/command_settings.hpp"

#include "apps/pelter/password.hpp"

#include <fmt/format.h>

namespace pelter {

TargetSelection target_selection(const Arguments& args) { return {.names = args.targets, .all = args.all_targets}; }

// left_to_target is 0 when the operands were typed in full, even for a command whose target could
// give both skin and folder.
CommandNeeds command_needs(CommandName command, const Arguments& args) {
    return {.folder = folder_use(command, args),
            .left_to_target = args.operands_from_target ? target_operand_count(command, args) : 0};
}

Overrides typed_settings(CommandName command, const Arguments& args) {
    Overrides typed{.server = args.server,
                    .port = args.port,
                    .user = args.user,
                    .tls = args.tls,
                    .ca_file = args.ca_file,
                    .password_file = args.password_file,
                    .skin = std::nullopt,
                    .folder = std::nullopt};
    // Here the leading operands are missing, so operands[0] would be a later operand and must not
    // be taken for the skin.
    if (args.operands_from_target) return typed;
    if (!args.operands.empty()) typed.skin = args.operands[0];
    // A second operand is a folder only for commands that use one; for others it stays in the
    // operands alone.
    if (folder_use(command, args) != FolderUse::None && args.operands.size() > 1) typed.folder = args.operands[1];
    return typed;
}

// Puts the target's values back in front of the typed operands, so later code can index them as if
// all were typed. With a count of 1, chosen skin "dark" and typed {"a.css"}, the result is
// {"dark", "a.css"}; with a count of 2 the folder comes between them.
std::vector<std::string> full_operands(CommandName command, const Arguments& args, const ChosenSettings& chosen) {
    if (!args.operands_from_target) return args.operands;
    std::vector<std::string> operands{chosen.skin};
    if (target_operand_count(command, args) > 1) operands.push_back(chosen.folder);
    operands.insert(operands.end(), args.operands.begin(), args.operands.end());
    return operands;
}

// Leaves the password unset; job_request_with_password fills it in.
JobRequest job_request(CommandName command, const Arguments& args, const ChosenSettings& chosen) {
    JobRequest request;
    request.skin_name = chosen.skin;
    // A pull's folder is the pull's own to fill, not a source.
    if (folder_use(command, args) == FolderUse::Read) request.source_dir = chosen.folder;
    request.server = chosen.server;
    request.port = chosen.port;
    request.tls = chosen.tls;
    request.ca_file = chosen.ca_file.value_or("");
    request.timeouts.max_reply = args.max_reply;
    request.in_flight.requests = args.in_flight;
    request.retries = args.retries;
    request.max_file_bytes = args.max_file_bytes;
    // The option is negative and the field positive, hence the inversion. The user's own patterns
    // are passed on either way.
    request.excludes = {.default_excludes = !args.no_default_excludes, .patterns = args.excludes};
    request.delete_server_only = args.delete_server_only;
    request.max_delete = args.max_delete;
    request.user = chosen.user;
    return request;
}

std::expected<JobRequest, std::string> job_request_with_password(CommandName command, const Arguments& args,
                                                                 const Choice& choice,
                                                                 const std::optional<std::string>& environment_password,
                                                                 bool several) {
    // The target is named only when several are handled and this choice has one, so that the user
    // can tell the prompts apart.
    std::string prompt = several && choice.target ? fmt::format("Password for target '{}': ", *choice.target)
                                                  : std::string(PASSWORD_PROMPT);
    auto password = choice_password(choice, environment_password, terminal_asking(std::move(prompt)));
    // No request is built when the password cannot be had.
    if (!password) return std::unexpected(password.error());
    JobRequest request = job_request(command, args, choice.chosen);
    request.password = std::move(*password);
    return request;
}

}  // namespace pelter
