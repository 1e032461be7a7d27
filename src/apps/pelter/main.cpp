// pelter: the skin deployment of the window, from a terminal, for scripts and CI.
#include "apps/pelter/arguments.hpp"
#include "apps/pelter/command_settings.hpp"
#include "apps/pelter/commands.hpp"
#include "apps/pelter/target_deploys.hpp"
#include "apps/pelter/target_list.hpp"
#include "apps/pelter/terminal_text.hpp"
#include "config/password_sources.hpp"
#include "config/process_secrets.hpp"
#include "config/target_choice.hpp"
#include "pelter_version.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace {

using namespace pelter;

void write_to(std::FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }

void write_note(std::string_view note) { write_to(stderr, terminal_text(note) + "\n"); }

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
    write_to(stderr, fmt::format("error: {}\n{}Try 'pelter{}{} --help'.\n", terminal_text(error.message),
                                 usage_line(error.command), error.command ? " " : "",
                                 error.command ? command_word(*error.command) : ""));
    if (json) write_to(stdout, format_failure_json(FailureKind::Usage, error.message));
    return EXIT_USAGE;
}

int finish_output(CommandContext& context, int status) {
    if (std::fflush(context.out) != 0 || std::ferror(context.out)) {
        return report_failure(context, "standard output: " + os_error_text(errno), FailureKind::LocalFile);
    }
    return status;
}

int list_targets(const Arguments& args, CommandContext& context) {
    auto known = load_targets(process_targets_lookup(args.config), write_note);
    if (!known) return report_failure(context, known.error());
    write_to(context.out, format_target_list(*known, args.names, args.json));
    return EXIT_OK;
}

// Chooses the settings of the command (for each target it names), asks for
// the passwords and runs it. A failure before the run is told at once; the
// run's output is flushed and checked.
int run_chosen(CommandName command, const Arguments& args, CommandContext& context,
               const std::optional<std::string>& environment_password) {
    auto targets = wanted_targets(target_selection(args), process_targets_lookup(args.config), write_note);
    if (!targets) return report_failure(context, targets.error());
    EnvironmentSettings environment = read_environment_settings();
    environment.password = environment_password && !environment_password->empty();
    auto choices = choose_for_targets(typed_settings(command, args), environment, *targets,
                                      command_needs(command, args), write_note);
    if (!choices) return report_failure(context, choices.error());
    // The publish history is this machine's: nothing to log in for.
    if (command == CommandName::History) {
        context.settings = job_request(command, args, choices->front().chosen);
        return finish_output(context, run_command(command, args, context));
    }
    if (targets->size() > 1 || args.all_targets) {
        std::vector<TargetDeploy> deploys;
        for (const Choice& choice : *choices) {
            auto request = job_request_with_password(command, args, choice, environment_password, true);
            if (!request) return report_failure(context, request.error());
            deploys.push_back({*choice.target, std::move(*request)});
        }
        return finish_output(context, run_target_deploys(args, deploys));
    }
    auto request = job_request_with_password(command, args, choices->front(), environment_password, false);
    if (!request) return report_failure(context, request.error());
    context.settings = std::move(*request);
    Arguments completed = args;
    completed.operands = full_operands(command, args, choices->front().chosen);
    return finish_output(context, run_command(command, completed, context));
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
    return run_chosen(command, *args, context, environment_password);
}
