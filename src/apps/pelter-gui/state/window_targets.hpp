// The targets file as the window reads it: the same files, lookup and
// precedence as the terminal program's, each target with the settings it
// gives and whether its password can be had without asking. The form takes
// a target's settings when it is chosen; a later edit of the server, port,
// TLS, CA file or user makes the form the form's again, and the target's
// password goes with it, so that one server's password never goes to
// another.
#pragma once

#include "config/setting_precedence.hpp"
#include "config/target_choice.hpp"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace pelter {

struct PelterApp;

struct WindowTarget {
    Target target;
    ChosenSettings chosen;  // what the precedence gives it, the form typing nothing
    // Where its password comes from, as the password field says it ("from
    // $STAGING_PASSWORD"); empty when the operator types it.
    std::string password_source;
    // Why it cannot be used, when it cannot ("password-env: X is not set").
    std::optional<std::string> unusable;
    // What its password file's check warned of (a file open to others).
    std::optional<std::string> warning;
};

struct WindowTargets {
    std::vector<WindowTarget> targets;
    // "targets from FILE" (the files read), or why none could be read; both
    // absent when there is no targets file.
    std::optional<std::string> note;
    std::optional<std::string> error;
};

// The targets of the files `lookup` finds; `environment_password` is
// QVS_PASSWORD as taken at start-up. No file is no error: the window then
// has "(form)" alone.
WindowTargets read_window_targets(const TargetsLookup& lookup, const EnvironmentSettings& environment,
                                  const std::optional<std::string>& environment_password);

// The password of a target from its source, without asking (the window has
// no prompt: the form's field is the prompt); `typed` stands in for the
// prompt, the form's password when the target is the form's own.
std::expected<std::string, std::string> window_target_password(const WindowTarget& target,
                                                               const std::optional<std::string>& environment_password,
                                                               const std::optional<std::string>& typed);

// The connection values a target put into the form, to see an edit by.
struct TargetFill {
    std::string server;
    std::string port;
    bool tls = false;
    std::string ca_file;
    std::string user;
    bool operator==(const TargetFill&) const = default;
};

// Chooses the target of that name (none: "(form)"). A target that cannot be
// used leaves the form as it is and says why (`target_problem`). Choosing
// fills server, port, TLS, CA file, user, skin and folder, and the password
// from the target's source.
void choose_target(PelterApp& app, const std::optional<std::string>& name);

// The form's again when a connection value no longer is the chosen target's:
// the target's password is dropped (QVS_PASSWORD, as taken at start-up, is
// the form's again). Call after the fields took the frame's typing.
void keep_target_honest(PelterApp& app);

// The target of that name among those read; nullptr when there is none.
const WindowTarget* find_window_target(const PelterApp& app, const std::string& name);

}  // namespace pelter
