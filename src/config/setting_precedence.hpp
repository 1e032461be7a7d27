// Which value each connection setting of a command takes. Without a target:
// its command-line option, else the environment (QVS_SERVER, QVS_PORT,
// QVS_USER; the password from QVS_PASSWORD), else the built-in default. With
// a target: the option, else the target, else the environment, else the
// default. The server an operator names is the server reached: a variable
// exported for another server must not redirect a chosen target, and one
// server's password must not go to another. So the account is one piece: a
// target that names its user or its password source takes neither QVS_USER
// nor QVS_PASSWORD.
//
// Plain values in, plain values out: nothing here reads the process's
// environment or files, except the password step at the end. What the
// operator typed comes as Overrides, filled by the command line's options
// and operands or by the window's form.
#pragma once

#include "config/defaults.hpp"
#include "config/password_sources.hpp"
#include "config/targets_file.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace pelter {

// What the operator typed; absent where they typed nothing.
struct Overrides {
    std::optional<std::string> server;
    std::optional<std::uint16_t> port;
    std::optional<std::string> user;
    bool tls = false;  // --tls, or the form's box, can only switch TLS on
    std::optional<std::string> ca_file;
    std::optional<std::string> password_file;
    // The operands, where given (else the target's).
    std::optional<std::string> skin;
    std::optional<std::string> folder;
};

// The settings the environment may give; an empty server or port counts as unset.
struct EnvironmentSettings {
    std::optional<std::string> server;  // QVS_SERVER
    std::optional<std::string> port;    // QVS_PORT, as written
    std::optional<std::string> user;    // QVS_USER
    bool password = false;              // QVS_PASSWORD is set and not empty
};

// Only the server, port and user; whether there is a password is told by the caller.
EnvironmentSettings read_environment_settings();

// A variable that was set but left aside because the target names its own
// value: `key` is the target's key that did it ("port", "password-file").
struct IgnoredVariable {
    std::string variable;
    std::string key;
    bool operator==(const IgnoredVariable&) const = default;
};

struct ChosenSettings {
    std::string server;
    std::uint16_t port = DEFAULT_PORT;
    std::string user;
    bool tls = false;  // naming a CA file asks for its certificates to be checked: TLS
    std::optional<std::string> ca_file;
    // The password's sources in their order: --password-file, the target's
    // password-file or password-env, QVS_PASSWORD when allowed, the prompt.
    std::optional<std::string> password_file;
    std::optional<std::string> password_env;
    bool takes_environment_password = false;
    // The operands, else the target's; empty when neither gives them.
    std::string skin;
    std::string folder;
    std::vector<IgnoredVariable> ignored;
};

// `target` is absent when no --target was given. Errors: a QVS_PORT that is
// not a port.
std::expected<ChosenSettings, std::string> choose_settings(const Overrides& typed,
                                                           const EnvironmentSettings& environment,
                                                           const Target* target);

// The notes for the variables the targets left aside, one per variable:
// "note: QVS_PORT is ignored: target 'bravo' names its own port"; with
// several targets "targets 'alpha', 'bravo' name their own port" (the key of
// the first one).
struct TargetIgnored {
    std::string target;
    std::vector<IgnoredVariable> ignored;
};
std::vector<std::string> ignored_variable_notes(const std::vector<TargetIgnored>& targets);

// The password from the first source `chosen` has, the operator asked last;
// `environment_password` is QVS_PASSWORD as taken at start-up (see
// password_sources.hpp). A password that holds a control character is refused.
std::expected<std::string, std::string> obtain_chosen_password(const ChosenSettings& chosen,
                                                               const std::optional<std::string>& environment_password,
                                                               const PasswordAsking& asking);

}  // namespace pelter
