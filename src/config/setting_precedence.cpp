/*
 * Settles the connection settings of a command from typed values, the chosen target, the
 * environment and the defaults. choose_settings does this in one pass and records in `ignored` the
 * variables the target pushed aside; ignored_variable_notes turns such records from several
 * targets into one note per variable. obtain_chosen_password must run after choose_settings,
 * because it follows the password sources and the flag left in ChosenSettings. account_key ties
 * user and password together: its answer decides whether QVS_USER and QVS_PASSWORD may be used at
 * all.
 */
#include "config/setting_precedence.hpp"

#include "config/defaults.hpp"
#include "config/environment.hpp"
#include "config/port.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

namespace pelter {

namespace {

// Makes an empty value absent, so that the next source in line gets its turn.
std::optional<std::string> not_empty(std::optional<std::string> text) {
    if (text && text->empty()) return std::nullopt;
    return text;
}

// The first of the values that is there.
template <class T>
std::optional<T> first_of(std::initializer_list<std::optional<T>> values) {
    // Presence alone decides: an empty string that is there still wins over later values.
    for (const auto& value : values)
        if (value) return value;
    return std::nullopt;
}

// The caller must spell out `T`, since it appears only in the result type. A null target reads
// like one with the key left out.
template <class T, class Field>
std::optional<T> of_target(const Target* target, Field field) {
    if (target == nullptr) return std::nullopt;
    return target->*field;
}

// The key by which the target gives its own account, if it does: then the
// environment's user and password are not for it. The note names the key
// nearest to the variable.
std::optional<std::string> account_key(const Target* target, bool for_password) {
    if (target == nullptr) return std::nullopt;
    // With both user and password-file set, QVS_USER is reported against "user" and QVS_PASSWORD
    // against "password-file". A target with only a user gives "user" for both.
    if (target->user && !for_password) return "user";
    if (target->password_file) return "password-file";
    if (target->password_env) return "password-env";
    if (target->user) return "user";
    return std::nullopt;
}

// A variable that is set, and that neither the option nor the target leaves
// room for, because of the target's `key`, is told.
void note_if_ignored(ChosenSettings& chosen, bool variable_set, bool option_given, std::string_view variable,
                     const std::optional<std::string>& target_key) {
    // A typed option silences the note, since the variable would have lost to it without the
    // target too.
    if (variable_set && !option_given && target_key) chosen.ignored.push_back({std::string(variable), *target_key});
}

}  // namespace

EnvironmentSettings read_environment_settings() {
    // Unless the caller sets `password` afterwards, no note about QVS_PASSWORD can arise.
    return {.server = not_empty(environment_text("QVS_SERVER")),
            .port = not_empty(environment_text("QVS_PORT")),
            .user = environment_text("QVS_USER"),  // an empty one is an empty user, as it always was
            .password = false};
}

std::expected<ChosenSettings, std::string> choose_settings(const Overrides& typed,
                                                           const EnvironmentSettings& environment,
                                                           const Target* target) {
    std::optional<std::uint16_t> environment_port;
    // A malformed QVS_PORT stops the command even when an option or the target supplies the port.
    if (environment.port) {
        environment_port = parse_port(*environment.port);
        if (!environment_port) return std::unexpected(std::string("QVS_PORT: port must be a number"));
    }
    const auto target_server = of_target<std::string>(target, &Target::server);
    const auto target_port = of_target<std::uint16_t>(target, &Target::port);
    const auto own_account = account_key(target, false);
    // A target with only a password-file also shuts out QVS_USER: with no typed user the result is
    // default_user(), not the exported name.
    const std::optional<std::string> environment_user = own_account ? std::nullopt : environment.user;

    ChosenSettings chosen;
    chosen.server =
        first_of<std::string>({typed.server, target_server, environment.server}).value_or(std::string(DEFAULT_SERVER));
    // With no typed port, a target port of 2000 beats a QVS_PORT of 3000; without the target's
    // port 3000 is taken, and without both 11024.
    chosen.port = first_of<std::uint16_t>({typed.port, target_port, environment_port}).value_or(DEFAULT_PORT);
    chosen.user = first_of<std::string>({typed.user, of_target<std::string>(target, &Target::user), environment_user})
                      .value_or(default_user());
    chosen.ca_file = first_of<std::string>({typed.ca_file, of_target<std::string>(target, &Target::ca_file)});
    // Needs chosen.ca_file to be settled first. A CA file turns TLS on even where the target says
    // tls = false.
    chosen.tls = typed.tls || of_target<bool>(target, &Target::tls).value_or(false) || chosen.ca_file.has_value();
    chosen.password_file = first_of<std::string>(
        {typed.password_file, of_target<std::string>(target, &Target::password_file)});
    if (!typed.password_file) chosen.password_env = of_target<std::string>(target, &Target::password_env);
    // Only the target counts here: typing another user does not bring QVS_PASSWORD back for a
    // target that names its own account.
    chosen.takes_environment_password = !own_account;
    chosen.skin = typed.skin ? *typed.skin : of_target<std::string>(target, &Target::skin).value_or(std::string());
    chosen.folder = typed.folder ? *typed.folder
                                 : of_target<std::string>(target, &Target::folder).value_or(std::string());

    note_if_ignored(chosen, environment.server.has_value(), typed.server.has_value(), "QVS_SERVER",
                    target_server ? std::optional<std::string>("server") : std::nullopt);
    note_if_ignored(chosen, environment.port.has_value(), typed.port.has_value(), "QVS_PORT",
                    target_port ? std::optional<std::string>("port") : std::nullopt);
    // The key may be a password one: a target with only password-env is reported as naming its own
    // password-env.
    note_if_ignored(chosen, environment.user.has_value(), typed.user.has_value(), "QVS_USER", own_account);
    note_if_ignored(chosen, environment.password, typed.password_file.has_value(), "QVS_PASSWORD",
                    account_key(target, true));
    return chosen;
}

std::vector<std::string> ignored_variable_notes(const std::vector<TargetIgnored>& targets) {
    // In the order the variables are first met; each with its targets in their order.
    std::vector<std::string> variables;
    std::map<std::string, std::vector<std::string>> names;
    std::map<std::string, std::string> first_key;
    for (const TargetIgnored& target : targets) {
        for (const IgnoredVariable& ignored : target.ignored) {
            // This test must come before names[...] below, which creates the entry; otherwise the
            // variable would never be listed.
            if (!names.contains(ignored.variable)) {
                variables.push_back(ignored.variable);
                first_key[ignored.variable] = ignored.key;
            }
            names[ignored.variable].push_back(fmt::format("'{}'", target.target));
        }
    }
    std::vector<std::string> notes;
    for (const std::string& variable : variables) {
        const std::vector<std::string>& who = names[variable];
        // If alpha set aside QVS_USER for "user" and bravo for "password-file", the single note
        // lists both targets and says "user".
        notes.push_back(fmt::format("note: {} is ignored: {} {} {} own {}", variable,
                                    who.size() == 1 ? "target" : "targets", fmt::join(who, ", "),
                                    who.size() == 1 ? "names its" : "name their", first_key[variable]));
    }
    return notes;
}

std::expected<std::string, std::string> obtain_chosen_password(const ChosenSettings& chosen,
                                                               const std::optional<std::string>& environment_password,
                                                               const PasswordAsking& asking) {
    // A chosen file is final: no environment password is passed along, so a file that cannot be
    // read is an error and nobody is prompted.
    if (chosen.password_file) return obtain_password(chosen.password_file, std::nullopt, asking);
    if (chosen.password_env) {
        // Looked up only now, unlike QVS_PASSWORD, which arrives as an argument. Unset, empty and
        // invalid UTF-8 values all end in the same error, without a prompt.
        auto from_variable = not_empty(environment_text(chosen.password_env->c_str()));
        if (!from_variable) return std::unexpected(fmt::format("password-env: {} is not set", *chosen.password_env));
        if (auto refused = refuse_control_characters(*from_variable,
                                                     "the password from password-env " + *chosen.password_env))
            return std::unexpected(*refused);
        return std::move(*from_variable);
    }
    // With the flag off, QVS_PASSWORD is withheld and the operator is asked, even if the variable
    // was set.
    return obtain_password(std::nullopt, chosen.takes_environment_password ? environment_password : std::nullopt,
                           asking);
}

}  // namespace pelter
