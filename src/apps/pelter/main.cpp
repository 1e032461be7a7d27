// pelter: the skin deployment of the window, from a terminal, for scripts and CI.
#include "apps/pelter/arguments.hpp"
#include "apps/pelter/commands.hpp"
#include "config/environment.hpp"
#include "apps/pelter/password.hpp"
#include "pelter_version.hpp"
#include "config/process_secrets.hpp"
#include "apps/pelter/setting_precedence.hpp"
#include "apps/pelter/target_deploys.hpp"
#include "apps/pelter/target_list.hpp"
#include "apps/pelter/targets_file.hpp"
#include "apps/pelter/terminal_text.hpp"
#include "pelter/error.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace {

using namespace pelter;

void write_to(std::FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }

// A command line that could not be read may still have asked for JSON: its
// failure is then an object too. Words after "--" are operands.
bool asks_for_json(const std::vector<std::string_view>& words) {
    for (std::string_view word : words) {
        if (word == "--") return false;
        if (word == "--json") return true;
    }
    return false;
}

int usage_error(const UsageError& error, bool json) {
    write_to(stderr,
             fmt::format("error: {}\n{}Try 'pelter{}{} --help'.\n", terminal_text(error.message),
                         usage_line(error.command), error.command ? " " : "",
                         error.command ? command_word(*error.command) : ""));
    if (json) write_to(stdout, format_failure_json(FailureKind::Usage, error.message));
    return EXIT_USAGE;
}

// Problems with the local folders are found before the password is asked for.
std::optional<std::string> check_local_folder(CommandName command, const std::string& dir) {
    std::error_code error;
    const bool reads_folder =
        command == CommandName::Deploy || command == CommandName::Verify || command == CommandName::Watch;
    if (reads_folder && !std::filesystem::is_directory(dir, error)) {
        return fmt::format("not a directory: {}", dir);
    }
    if (command == CommandName::Pull && std::filesystem::exists(dir, error) &&
        !std::filesystem::is_directory(dir, error)) {
        return fmt::format("not a directory: {}", dir);
    }
    return std::nullopt;
}

bool takes_folder(CommandName command) {
    return command == CommandName::Deploy || command == CommandName::Verify || command == CommandName::Watch ||
           command == CommandName::Pull;
}

JobRequest connection_settings(CommandName command, const Arguments& args, const ChosenSettings& chosen) {
    JobRequest settings;
    settings.skin_name = chosen.skin;
    if (command == CommandName::Deploy || command == CommandName::Verify || command == CommandName::Watch)
        settings.source_dir = chosen.folder;
    settings.server = chosen.server;
    settings.port = chosen.port;
    // Naming a CA file asks for its certificates to be checked: TLS.
    settings.tls = chosen.tls || chosen.ca_file.has_value();
    settings.ca_file = chosen.ca_file.value_or("");
    settings.timeouts.max_reply = args.max_reply;
    settings.in_flight.requests = args.in_flight;
    settings.retries = args.retries;
    settings.excludes = {.default_excludes = !args.no_default_excludes, .patterns = args.excludes};
    settings.user = chosen.user;
    return settings;
}

// The settings the command line gives, the skin and folder from the operands
// unless they were left for the target.
CommandLineSettings command_line_settings(CommandName command, const Arguments& args) {
    CommandLineSettings line{.server = args.server,
                             .port = args.port,
                             .user = args.user,
                             .tls = args.tls,
                             .ca_file = args.ca_file,
                             .password_file = args.password_file,
                             .skin = std::nullopt,
                             .folder = std::nullopt};
    if (args.operands_from_target) return line;
    if (!args.operands.empty()) line.skin = args.operands[0];
    if (takes_folder(command) && args.operands.size() > 1) line.folder = args.operands[1];
    return line;
}

// The operands as the command takes them, those left out taken from the target.
std::vector<std::string> full_operands(CommandName command, const Arguments& args, const ChosenSettings& chosen) {
    if (!args.operands_from_target) return args.operands;
    std::vector<std::string> operands{chosen.skin};
    if (target_operand_count(command) > 1) operands.push_back(chosen.folder);
    operands.insert(operands.end(), args.operands.begin(), args.operands.end());
    return operands;
}

std::optional<std::string> environment_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

void write_note(std::string_view note) { write_to(stderr, terminal_text(note) + "\n"); }

std::expected<KnownTargets, std::string> load_targets(const Arguments& args) {
    std::error_code error;
    const auto paths = find_targets_files({.config = args.config,
                                           .current_dir = std::filesystem::current_path(error),
                                           .xdg_config_home = environment_value("XDG_CONFIG_HOME"),
                                           .home = environment_value("HOME")});
    if (paths.empty()) {
        return std::unexpected(std::string(
            "no targets file: give --config FILE, or write pelter.toml in the current folder or "
            "targets.toml in $XDG_CONFIG_HOME/pelter (~/.config/pelter)"));
    }
    auto known = read_targets_files(paths);
    // A file found by looking, not named: the operator is told which it was,
    // for a folder's pelter.toml may have come with the folder.
    if (known && !args.config) write_note("note: targets from " + targets_file_names(*known));
    return known;
}

int list_targets(const Arguments& args, CommandContext& context) {
    auto known = load_targets(args);
    if (!known) return report_failure(context, known.error());
    write_to(context.out, format_target_list(*known, args.names, args.json));
    return EXIT_OK;
}

// The targets a command names: those of --target, or every one with --all-targets.
std::expected<std::vector<Target>, std::string> wanted_targets(const Arguments& args) {
    if (args.targets.empty() && !args.all_targets) return std::vector<Target>{};
    auto known = load_targets(args);
    if (!known) return std::unexpected(known.error());
    if (args.all_targets) {
        if (known->targets.empty()) return std::unexpected(fmt::format("{}: no targets", targets_file_names(*known)));
        return known->targets;
    }
    std::vector<Target> targets;
    for (const std::string& name : args.targets) {
        auto target = find_target(*known, name);
        if (!target) return std::unexpected(target.error());
        targets.push_back(std::move(*target));
    }
    return targets;
}

// What a target must give when the operands are left to it.
std::optional<std::string> missing_from_target(CommandName command, const Arguments& args,
                                               const ChosenSettings& chosen) {
    if (!args.operands_from_target) return std::nullopt;
    if (target_operand_count(command) > 1 && (chosen.skin.empty() || chosen.folder.empty()))
        return "no skin and folder: give SKIN DIR, or skin and folder in the target";
    if (chosen.skin.empty()) return "no skin: give SKIN, or skin in the target";
    return std::nullopt;
}

// The choice for one target (or for none), checked before any password is asked for.
struct Choice {
    const Target* target = nullptr;
    ChosenSettings chosen;
};

std::string whose(const Target* target) {
    return target != nullptr ? fmt::format("target '{}': ", target->name) : std::string();
}

std::expected<Choice, std::string> checked_choice(CommandName command, const Arguments& args,
                                                  const EnvironmentSettings& environment, const Target* target) {
    auto chosen = choose_settings(command_line_settings(command, args), environment, target);
    if (!chosen) return std::unexpected(chosen.error());
    if (auto missing = missing_from_target(command, args, *chosen)) return std::unexpected(whose(target) + *missing);
    if (auto problem = check_local_folder(command, chosen->folder)) return std::unexpected(whose(target) + *problem);
    if (auto refused = refuse_control_characters(chosen->user, "the user"))
        return std::unexpected(whose(target) + *refused);
    return Choice{target, std::move(*chosen)};
}

// Every target's choice; the variables they left aside are told once each,
// whether or not a later target fails.
std::expected<std::vector<Choice>, std::string> checked_choices(CommandName command, const Arguments& args,
                                                                const EnvironmentSettings& environment,
                                                                const std::vector<Target>& targets) {
    std::vector<Choice> choices;
    std::vector<TargetIgnored> ignored;
    std::optional<std::string> failure;
    if (targets.empty()) {
        auto choice = checked_choice(command, args, environment, nullptr);
        if (!choice) return std::unexpected(choice.error());
        choices.push_back(std::move(*choice));
    }
    for (const Target& target : targets) {
        auto choice = checked_choice(command, args, environment, &target);
        if (!choice) {
            failure = choice.error();
            break;
        }
        ignored.push_back({target.name, choice->chosen.ignored});
        choices.push_back(std::move(*choice));
    }
    for (const std::string& note : ignored_variable_notes(ignored)) write_note(note);
    if (failure) return std::unexpected(*failure);
    return choices;
}

// The connection settings of a choice, with its password.
std::expected<JobRequest, std::string> with_password(CommandName command, const Arguments& args,
                                                             const Choice& choice,
                                                             const std::optional<std::string>& environment_password,
                                                             bool several) {
    // With several targets each prompt says whose password it wants.
    const std::string prompt =
        several ? fmt::format("Password for target '{}': ", choice.target->name) : std::string(PASSWORD_PROMPT);
    auto password = obtain_chosen_password(choice.chosen, environment_password, prompt);
    if (!password) return std::unexpected(whose(choice.target) + password.error());
    JobRequest settings = connection_settings(command, args, choice.chosen);
    settings.password = std::move(*password);
    return settings;
}

int finish_output(CommandContext& context, int status) {
    if (std::fflush(context.out) != 0 || std::ferror(context.out)) {
        return report_failure(context, "standard output: " + os_error_text(errno), FailureKind::LocalFile);
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Before the password is read, and before any thread starts (the
    // environment may only be changed while nothing else reads it).
    if (auto guarded = keep_out_of_core_dumps(); !guarded) {
        write_to(stderr, "warning: " + guarded.error() + "\n");
    }
    std::optional<std::string> environment_password = take_environment_password();
    // A server that hangs up must give an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string_view> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto args = parse_arguments(words);
    if (!args) return usage_error(args.error(), asks_for_json(words));
    if (args->help) {
        write_to(stdout, args->command ? command_help(*args->command) : program_help());
        return EXIT_OK;
    }
    if (args->version) {
        write_to(stdout, "pelter " PELTER_VERSION_TEXT "\n");
        return EXIT_OK;
    }

    CommandName command = *args->command;
    CommandContext context{.settings = {}, .json = args->json, .progress = make_progress(args->quiet)};
    if (command == CommandName::Targets) return finish_output(context, list_targets(*args, context));
    auto targets = wanted_targets(*args);
    if (!targets) return report_failure(context, targets.error());
    EnvironmentSettings environment = read_environment_settings();
    environment.password = environment_password && !environment_password->empty();
    auto choices = checked_choices(command, *args, environment, *targets);
    if (!choices) return report_failure(context, choices.error());
    // The publish history is this machine's: nothing to log in for.
    if (command == CommandName::History) {
        context.settings = connection_settings(command, *args, choices->front().chosen);
        return finish_output(context, run_command(command, *args, context));
    }
    if (targets->size() > 1 || args->all_targets) {
        std::vector<TargetDeploy> deploys;
        for (const Choice& choice : *choices) {
            auto settings = with_password(command, *args, choice, environment_password, true);
            if (!settings) return report_failure(context, settings.error());
            deploys.push_back({choice.target->name, std::move(*settings)});
        }
        return finish_output(context, run_target_deploys(*args, deploys));
    }
    auto settings = with_password(command, *args, choices->front(), environment_password, false);
    if (!settings) return report_failure(context, settings.error());
    context.settings = std::move(*settings);
    Arguments completed = *args;
    completed.operands = full_operands(command, *args, choices->front().chosen);
    return finish_output(context, run_command(command, completed, context));
}
