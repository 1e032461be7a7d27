/*
 * Decides, setting by setting, which source wins: the command line, then the environment, then the
 * chosen target, then a built-in default if there is one. read_environment_settings collects the
 * variables once, and choose_settings merges them with the arguments and one target, so it can be
 * called again for each target. obtain_chosen_password then applies a similar order to the
 * password, using the file or variable that choose_settings copied from the target.
 */
#include "setting_precedence.hpp"

#include "environment.hpp"
#include "jobs.hpp"
#include "password.hpp"

#include <fmt/format.h>

namespace pelter {

namespace {

// Makes a variable set to nothing count as unset, so that a later source can supply the value.
std::optional<std::string> not_empty(std::optional<std::string> text) {
    if (text && text->empty()) return std::nullopt;
    return text;
}

// The first of the values that is there.
template <class T>
std::optional<T> first_of(std::initializer_list<std::optional<T>> values) {
    // Presence decides, not content: an empty string that is there wins over a later value.
    for (const auto& value : values)
        if (value) return value;
    return std::nullopt;
}

// The field is a pointer to a member, so one helper serves members of different types. Without a
// target it gives no value, and the caller's next choice applies.
template <class T, class Field>
std::optional<T> of_target(const Target* target, Field field) {
    if (target == nullptr) return std::nullopt;
    return target->*field;
}

}  // namespace

EnvironmentSettings read_environment_settings() {
    return {.server = not_empty(environment_text("QVS_SERVER")),
            .port = not_empty(environment_text("QVS_PORT")),
            .user = environment_text("QVS_USER")};  // an empty one is an empty user, as it always was
}

std::expected<ChosenSettings, std::string> choose_settings(const Arguments& args,
                                                           const EnvironmentSettings& environment,
                                                           const Target* target) {
    // The variable is parsed even when --port is given, so a malformed QVS_PORT stops the command
    // in either case.
    std::optional<std::uint16_t> environment_port;
    if (environment.port) {
        environment_port = parse_port(*environment.port);
        if (!environment_port) return std::unexpected(std::string("QVS_PORT: port must be a number"));
    }
    ChosenSettings chosen;
    chosen.server = first_of<std::string>({args.server, environment.server, of_target<std::string>(target, &Target::server)})
                        .value_or(std::string(DEFAULT_SERVER));
    chosen.port = first_of<std::uint16_t>({args.port, environment_port, of_target<std::uint16_t>(target, &Target::port)})
                      .value_or(DEFAULT_PORT);
    chosen.user = first_of<std::string>({args.user, environment.user, of_target<std::string>(target, &Target::user)})
                      .value_or(default_user());
    // --tls can only switch TLS on; a target that wants it keeps it.
    chosen.tls = args.tls || of_target<bool>(target, &Target::tls).value_or(false);
    // There is no default here: with no CA file named anywhere the value stays unset, which
    // connection_settings relies on when it derives TLS from it.
    chosen.ca_file = first_of<std::string>({args.ca_file, of_target<std::string>(target, &Target::ca_file)});
    if (target != nullptr) {
        chosen.password_file = target->password_file;
        chosen.password_env = target->password_env;
    }
    // Operands go by position, skin first and folder second, and each falls back on its own. With
    // a target and the single operand "blue", the skin is "blue" and the folder is still the
    // target's. If neither source has a value, the text is empty.
    chosen.skin = !args.operands.empty() ? args.operands[0]
                                         : of_target<std::string>(target, &Target::skin).value_or(std::string());
    chosen.folder = args.operands.size() > 1 ? args.operands[1]
                                             : of_target<std::string>(target, &Target::folder).value_or(std::string());
    return chosen;
}

std::expected<std::string, std::string> obtain_chosen_password(const Arguments& args,
                                                               const std::optional<std::string>& environment_password,
                                                               const ChosenSettings& chosen, std::string_view prompt) {
    // A password from the command line's file or the general environment variable comes before the
    // target's own sources. With none of these at all, obtain_password ends at the prompt.
    const bool given = args.password_file || (environment_password && !environment_password->empty());
    if (given || (!chosen.password_file && !chosen.password_env))
        return obtain_password(args.password_file, environment_password, prompt);
    // No prompt text is passed, because with a file given obtain_password returns before it would
    // ask.
    if (chosen.password_file) return obtain_password(chosen.password_file, std::nullopt);
    // A target that names a variable depends on it: if it is unset or empty the result is an
    // error, not a prompt, so an unattended run does not stop to wait for typing.
    auto from_variable = not_empty(environment_text(chosen.password_env->c_str()));
    if (!from_variable)
        return std::unexpected(fmt::format("password-env: {} is not set", *chosen.password_env));
    return std::move(*from_variable);
}

}  // namespace pelter
