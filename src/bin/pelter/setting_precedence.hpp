// Which value each connection setting of a command takes: its command-line
// option, else the environment (QVS_SERVER, QVS_PORT, QVS_USER; the password
// from QVS_PASSWORD), else the target of the targets file, else the built-in
// default. An operator's explicit word always wins over a file that may have
// been written long ago, and a CI job's environment over a shared file.
#pragma once

#include "arguments.hpp"
#include "password.hpp"
#include "targets_file.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace pelter {

inline constexpr std::string_view DEFAULT_SERVER = "127.0.0.1";
inline constexpr std::uint16_t DEFAULT_PORT = 11024;

// The settings the environment may give; an empty server or port counts as unset.
struct EnvironmentSettings {
    std::optional<std::string> server;  // QVS_SERVER
    std::optional<std::string> port;    // QVS_PORT, as written
    std::optional<std::string> user;    // QVS_USER
};

EnvironmentSettings read_environment_settings();

struct ChosenSettings {
    std::string server;
    std::uint16_t port = DEFAULT_PORT;
    std::string user;
    bool tls = false;
    std::optional<std::string> ca_file;
    // Where the target says its password is; used only when neither
    // --password-file nor QVS_PASSWORD gives one.
    std::optional<std::string> password_file;
    std::optional<std::string> password_env;
    // The operands, else the target's; empty when neither gives them.
    std::string skin;
    std::string folder;
};

// `target` is absent when no --target was given. Errors: a QVS_PORT that is
// not a port.
std::expected<ChosenSettings, std::string> choose_settings(const Arguments& args,
                                                           const EnvironmentSettings& environment,
                                                           const Target* target);

// --password-file, else QVS_PASSWORD (taken at start-up, see password.hpp),
// else the target's password-file, else the variable its password-env names,
// else the prompt, with `prompt`.
std::expected<std::string, std::string> obtain_chosen_password(const Arguments& args,
                                                               const std::optional<std::string>& environment_password,
                                                               const ChosenSettings& chosen,
                                                               std::string_view prompt = PASSWORD_PROMPT);

}  // namespace pelter
