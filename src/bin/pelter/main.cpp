// pelter: the skin deployment of the window, from a terminal, for scripts and CI.
#include "arguments.hpp"
#include "commands.hpp"
#include "environment.hpp"
#include "password.hpp"
#include "pelter_version.hpp"
#include "process_secrets.hpp"
#include "setting_precedence.hpp"
#include "target_deploys.hpp"
#include "target_list.hpp"
#include "targets_file.hpp"
#include "terminal_text.hpp"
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

// The length is passed to fwrite, so the view needs no closing zero byte. The result is dropped:
// for output sent through context.out, finish_output finds a failed write later.
void write_to(std::FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }

// The hint is put together from an optional command: with one, a space and its word go between
// "pelter" and "--help"; without one it reads 'pelter --help'. The message may quote what the user
// typed, so it passes through terminal_text first.
int usage_error(const UsageError& error) {
    write_to(stderr,
             fmt::format("error: {}\n{}Try 'pelter{}{} --help'.\n", terminal_text(error.message),
                         usage_line(error.command), error.command ? " " : "",
                         error.command ? command_word(*error.command) : ""));
    return EXIT_USAGE;
}

// Problems with the local folders are found before the password is asked for.
std::optional<std::string> check_local_folder(CommandName command, const std::string& dir) {
    // With an error_code the filesystem calls do not throw. A path that cannot be examined makes
    // is_directory false, so for the commands that read a folder it is refused like a missing one.
    std::error_code error;
    const bool reads_folder =
        command == CommandName::Deploy || command == CommandName::Verify || command == CommandName::Watch;
    if (reads_folder && !std::filesystem::is_directory(dir, error)) {
        return fmt::format("not a directory: {}", dir);
    }
    // A pull may name a folder that does not exist yet; only an existing path of another kind,
    // such as a plain file, is refused.
    if (command == CommandName::Pull && std::filesystem::exists(dir, error) &&
        !std::filesystem::is_directory(dir, error)) {
        return fmt::format("not a directory: {}", dir);
    }
    return std::nullopt;
}

// Copies the chosen values and the tuning options into one structure. The password is not among
// them: target_settings adds it afterwards, once it has been obtained.
ConnectionSettings connection_settings(CommandName command, const Arguments& args, const ChosenSettings& chosen) {
    ConnectionSettings settings;
    settings.skin_name = chosen.skin;
    // For the other commands the folder is not a source. A pull's folder, for example, is where
    // files are written, so source_dir keeps its initial value.
    if (command == CommandName::Deploy || command == CommandName::Verify || command == CommandName::Watch)
        settings.source_dir = chosen.folder;
    settings.server = chosen.server;
    settings.port = chosen.port;
    // Naming a CA file asks for its certificates to be checked: TLS.
    settings.tls = chosen.tls || chosen.ca_file.has_value();
    settings.ca_file = chosen.ca_file.value_or("");
    settings.timeouts.max_reply = args.max_reply;
    settings.window.requests = args.in_flight;
    settings.retries = args.retries;
    settings.excludes = {.default_excludes = !args.no_default_excludes, .patterns = args.excludes};
    settings.user = chosen.user;
    return settings;
}

// Keeps an unset variable (no value) apart from one set to nothing (an empty string). The text is
// copied because the pointer from getenv belongs to the environment and may not outlive a change
// to it.
std::optional<std::string> environment_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::expected<TargetsFile, std::string> load_targets(const Arguments& args) {
    std::error_code error;
    // current_path is given an error_code, so a current folder that has been removed yields an
    // empty path here instead of an exception.
    const auto path = find_targets_file({.config = args.config,
                                         .current_dir = std::filesystem::current_path(error),
                                         .xdg_config_home = environment_value("XDG_CONFIG_HOME"),
                                         .home = environment_value("HOME")});
    if (!path) {
        return std::unexpected(std::string(
            "no targets file: give --config FILE, or write pelter.toml in the current folder or "
            "targets.toml in $XDG_CONFIG_HOME/pelter (~/.config/pelter)"));
    }
    return read_targets_file(*path);
}

int list_targets(const Arguments& args, CommandContext& context) {
    auto file = load_targets(args);
    if (!file) return report_failure(context, file.error());
    write_to(context.out, format_target_list(*file, args.names, args.json));
    return EXIT_OK;
}

// The targets a command names: those of --target, or every one with --all-targets.
std::expected<std::vector<Target>, std::string> wanted_targets(const Arguments& args) {
    // An empty list is a valid answer, not a failure: it means the command runs from arguments and
    // environment alone, and main then passes a null target. The targets file is not even looked
    // for in that case.
    if (args.targets.empty() && !args.all_targets) return std::vector<Target>{};
    auto file = load_targets(args);
    if (!file) return std::unexpected(file.error());
    if (args.all_targets) {
        // A file without targets is an error here, because an empty list would be taken by the
        // caller to mean that no target was asked for.
        if (file->targets.empty()) return std::unexpected(fmt::format("{}: no targets", file->path.string()));
        return file->targets;
    }
    // The order of the names on the command line is kept, and the first name that is not found
    // fails the whole call, so no partial list is returned.
    std::vector<Target> targets;
    for (const std::string& name : args.targets) {
        auto target = find_target(*file, name);
        if (!target) return std::unexpected(target.error());
        targets.push_back(std::move(*target));
    }
    return targets;
}

// The settings of one target (or of none), checked and with the password.
std::expected<ConnectionSettings, std::string> target_settings(CommandName command, const Arguments& args,
                                                               const EnvironmentSettings& environment,
                                                               const std::optional<std::string>& environment_password,
                                                               const Target* target, bool several) {
    // The steps go from cheap to costly for the user: settings are merged, then skin and folder
    // checked, and only then is a password sought. The several flag requires a target that is not
    // null, since the prompt is built from its name.
    auto chosen = choose_settings(args, environment, target);
    if (!chosen) return std::unexpected(chosen.error());
    // Put before the errors found below, so that in a run over many targets the message tells
    // which one is at fault. It is empty when there is no target.
    const std::string whose = target != nullptr ? fmt::format("target '{}': ", target->name) : std::string();
    if (command == CommandName::Deploy && (chosen->skin.empty() || chosen->folder.empty()))
        return std::unexpected(whose + "no skin and folder: give SKIN DIR, or skin and folder in the target");
    if (auto problem = check_local_folder(command, chosen->folder)) return std::unexpected(whose + *problem);
    // With several targets each prompt says whose password it wants.
    const std::string prompt =
        several ? fmt::format("Password for target '{}': ", target->name) : std::string(PASSWORD_PROMPT);
    auto password = obtain_chosen_password(args, environment_password, *chosen, prompt);
    if (!password) return std::unexpected(whose + password.error());
    ConnectionSettings settings = connection_settings(command, args, *chosen);
    settings.password = std::move(*password);
    return settings;
}

// Standard output is buffered, so a full disk may show only at the flush, after the command has
// reported success. The flush covers what is still buffered and ferror covers earlier writes;
// either one replaces the command's status with a failure.
int finish_output(CommandContext& context, int status) {
    if (std::fflush(context.out) != 0 || std::ferror(context.out)) {
        return report_failure(context, "standard output: " + os_error_text(errno));
    }
    return status;
}

}  // namespace

// The order is protective setup, then parsing, then answers that need no server (help, version,
// the target list), and last the commands that need settings and a password. Each early return
// therefore happens before anything is asked of the user.
int main(int argc, char** argv) {
    // Before the password is read, and before any thread starts (the
    // environment may only be changed while nothing else reads it).
    if (auto guarded = keep_out_of_core_dumps(); !guarded) {
        // Only a warning: the command goes on even when the guard could not be set.
        write_to(stderr, "warning: " + guarded.error() + "\n");
    }
    std::optional<std::string> environment_password = take_environment_password();
    // A server that hangs up must give an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    // A program can be started with argc 0, and then there is no program name to skip. The words
    // are views into argv, which lasts as long as main does.
    std::vector<std::string_view> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto args = parse_arguments(words);
    if (!args) return usage_error(args.error());
    if (args->help) {
        write_to(stdout, args->command ? command_help(*args->command) : program_help());
        return EXIT_OK;
    }
    if (args->version) {
        write_to(stdout, "pelter " PELTER_VERSION_TEXT "\n");
        return EXIT_OK;
    }

    // Dereferenced without a check, so parse_arguments must supply a command whenever neither help
    // nor version is set.
    CommandName command = *args->command;
    // The settings stay empty for now. The single-target path fills them in below; with several
    // targets each deploy carries its own.
    CommandContext context{.settings = {}, .json = args->json, .progress = make_progress(args->quiet)};
    if (command == CommandName::Targets) return finish_output(context, list_targets(*args, context));
    auto targets = wanted_targets(*args);
    if (!targets) return report_failure(context, targets.error());
    const EnvironmentSettings environment = read_environment_settings();
    // --all-targets takes this path even if the file holds just one target, while a single
    // --target goes through run_command below.
    if (targets->size() > 1 || args->all_targets) {
        std::vector<TargetDeploy> deploys;
        for (const Target& target : *targets) {
            // The settings and passwords of all targets are gathered before run_target_deploys is
            // called. If the third of three targets has a missing folder, the first two are not
            // started either.
            auto settings = target_settings(command, *args, environment, environment_password, &target, true);
            if (!settings) return report_failure(context, settings.error());
            deploys.push_back({target.name, std::move(*settings)});
        }
        return finish_output(context, run_target_deploys(*args, deploys));
    }
    auto settings = target_settings(command, *args, environment, environment_password,
                                    targets->empty() ? nullptr : &targets->front(), false);
    if (!settings) return report_failure(context, settings.error());
    context.settings = std::move(*settings);
    return finish_output(context, run_command(command, *args, context));
}
