// pelter: the skin deployment of the window, from a terminal, for scripts and CI.
#include "arguments.hpp"
#include "commands.hpp"
#include "environment.hpp"
#include "password.hpp"
#include "pelter_version.hpp"
#include "process_secrets.hpp"
#include "terminal_text.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace {

using namespace pelter;

void write_to(std::FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }

int usage_error(const UsageError& error) {
    write_to(stderr,
             fmt::format("error: {}\n{}Try 'pelter{}{} --help'.\n", terminal_text(error.message),
                         usage_line(error.command), error.command ? " " : "",
                         error.command ? command_word(*error.command) : ""));
    return EXIT_USAGE;
}

// Problems with the local folders are found before the password is asked for.
std::optional<std::string> check_local_folder(CommandName command, const Arguments& args) {
    std::error_code error;
    const std::string& dir = args.operands.size() > 1 ? args.operands[1] : std::string();
    const bool reads_folder = command == CommandName::Deploy || command == CommandName::Verify;
    if (reads_folder && !std::filesystem::is_directory(dir, error)) {
        return fmt::format("not a directory: {}", dir);
    }
    if (command == CommandName::Pull && std::filesystem::exists(dir, error) &&
        !std::filesystem::is_directory(dir, error)) {
        return fmt::format("not a directory: {}", dir);
    }
    return std::nullopt;
}

ConnectionSettings connection_settings(CommandName command, const Arguments& args) {
    ConnectionSettings settings;
    if (!args.operands.empty()) settings.skin_name = args.operands[0];
    if (command == CommandName::Deploy || command == CommandName::Verify) settings.source_dir = args.operands[1];
    settings.server = args.server;
    settings.port = args.port;
    settings.timeouts.max_reply = args.max_reply;
    settings.window.requests = args.in_flight;
    settings.retries = args.retries;
    settings.excludes = {.default_excludes = !args.no_default_excludes, .patterns = args.excludes};
    settings.user = args.user ? *args.user : environment_text("QVS_USER").value_or(default_user());
    return settings;
}

int finish_output(CommandContext& context, int status) {
    if (std::fflush(context.out) != 0 || std::ferror(context.out)) {
        return report_failure(context, fmt::format("standard output: {}", std::strerror(errno)));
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
    if (!args) return usage_error(args.error());
    if (args->help) {
        write_to(stdout, args->command ? command_help(*args->command) : program_help());
        return EXIT_OK;
    }
    if (args->version) {
        write_to(stdout, "pelter " PELTER_VERSION_TEXT "\n");
        return EXIT_OK;
    }

    CommandName command = *args->command;
    CommandContext context{.settings = connection_settings(command, *args),
                           .json = args->json,
                           .progress = make_progress(args->quiet)};
    if (auto problem = check_local_folder(command, *args)) return report_failure(context, *problem);
    auto password = obtain_password(args->password_file, std::move(environment_password));
    if (!password) return report_failure(context, password.error());
    context.settings.password = std::move(*password);
    return finish_output(context, run_command(command, *args, context));
}
