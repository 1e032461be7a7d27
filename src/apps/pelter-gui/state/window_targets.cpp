/*
 * Reads the targets files into entries the window can offer, and fills the form from the one
 * chosen. Each entry is worked out once at reading, with a trial of its password, so a target that
 * cannot be used carries the reason. Choosing a target copies its settings into the form and keeps
 * a snapshot of them. When the form no longer matches that snapshot, the target is left and its
 * password is taken out of the form.
 */
#include "apps/pelter-gui/state/window_targets.hpp"

#include "apps/pelter-gui/state/app_state.hpp"

#include <algorithm>
#include <utility>

namespace pelter {
namespace {

// What the password field says while a target's password is in use.
std::string password_source_text(const ChosenSettings& chosen, const std::optional<std::string>& environment_password) {
    // The first match wins, so a target with both a file and a variable shows the file. An empty
    // text means that no source is known, which the callers take as a password to be typed.
    if (chosen.password_file) return "from file " + *chosen.password_file;
    if (chosen.password_env) return "from $" + *chosen.password_env;
    if (chosen.takes_environment_password && environment_password && !environment_password->empty())
        return "from $QVS_PASSWORD";
    return {};
}

WindowTarget window_target(Target target, const EnvironmentSettings& environment,
                           const std::optional<std::string>& environment_password) {
    WindowTarget entry{.target = std::move(target), .chosen = {}, .password_source = {}, .unusable = {}, .warning = {}};
    // Works on the entry's target, since the parameter has been moved into it.
    auto chosen = choose_settings(Overrides{}, environment, &entry.target);
    if (!chosen) {
        entry.unusable = chosen.error();
        return entry;
    }
    entry.chosen = std::move(*chosen);
    if (auto refused = refuse_control_characters(entry.chosen.user, "the user")) {
        entry.unusable = *refused;
        return entry;
    }
    entry.password_source = password_source_text(entry.chosen, environment_password);
    if (entry.password_source.empty()) return entry;  // typed in the form
    // Read once now, so that the drop-down can say why a target cannot be used.
    const PasswordAsking asking{
        .prompt = [] { return std::expected<std::string, std::string>(std::unexpected(std::string("no prompt"))); },
        .warn = [&entry](std::string_view warning) { entry.warning = std::string(warning); }};
    // The password itself is not kept, only a failure or a warning. The prompt above always fails,
    // so a source that would need the operator ends as an error instead of a question.
    if (auto password = obtain_chosen_password(entry.chosen, environment_password, asking); !password)
        entry.unusable = password.error();
    return entry;
}

TargetFill fill_of(const PelterApp& app) {
    return {.server = app.server, .port = app.port, .tls = app.tls, .ca_file = app.ca_file, .user = app.user};
}

// Back to "(form)": the target's password goes, QVS_PASSWORD is the form's again.
void leave_target(PelterApp& app) {
    // Must come before the reset below: only a chosen target's password is replaced, while one
    // typed with no target chosen stays.
    if (app.chosen_target) app.password = app.environment_password.value_or("");
    app.chosen_target.reset();
    app.target_fill.reset();
    app.password_source.clear();
}

}  // namespace

WindowTargets read_window_targets(const TargetsLookup& lookup, const EnvironmentSettings& environment,
                                  const std::optional<std::string>& environment_password) {
    WindowTargets read;
    const auto paths = find_targets_files(lookup);
    // Finding no file is not an error: the list, the error and the note all stay unset.
    if (paths.empty()) return read;
    auto known = read_targets_files(paths);
    if (!known) {
        read.error = known.error();
        return read;
    }
    // Files found by looking are named: a folder's pelter.toml may have come with the folder.
    read.note = "targets from " + targets_file_names(*known);
    for (Target& target : known->targets)
        read.targets.push_back(window_target(std::move(target), environment, environment_password));
    return read;
}

std::expected<std::string, std::string> window_target_password(const WindowTarget& target,
                                                               const std::optional<std::string>& environment_password,
                                                               const std::optional<std::string>& typed) {
    // Obtains the password anew at each call. What was typed is offered only through the prompt,
    // which fails with "password is required" when there is nothing typed.
    if (target.unusable) return std::unexpected(*target.unusable);
    const PasswordAsking asking{.prompt = [&typed]() -> std::expected<std::string, std::string> {
                                    if (typed) return *typed;
                                    return std::unexpected(std::string("password is required"));
                                },
                                .warn = [](std::string_view) {}};
    return obtain_chosen_password(target.chosen, environment_password, asking);
}

const WindowTarget* find_window_target(const PelterApp& app, const std::string& name) {
    // The pointer leads into the app's list and is good only until that list changes. Of two
    // targets with the same name, the first is found.
    auto found = std::ranges::find(app.targets.targets, name, [](const WindowTarget& t) { return t.target.name; });
    return found == app.targets.targets.end() ? nullptr : &*found;
}

void choose_target(PelterApp& app, const std::optional<std::string>& name) {
    app.target_problem.reset();
    if (!name) return leave_target(app);
    const WindowTarget* target = find_window_target(app, *name);
    if (target == nullptr) {
        app.target_problem = "no target named '" + *name + "' in the targets file";
        return;
    }
    // Whatever can fail is done before the first form field changes, so a refused target leaves
    // the form and the earlier choice as they were.
    std::string password;
    // An entry whose settings failed has no password source and gives its reason in the second
    // branch. One with a source gets it from the password call, which checks `unusable` first.
    if (!target->password_source.empty()) {
        auto from_source = window_target_password(*target, app.environment_password, std::nullopt);
        if (!from_source) {
            app.target_problem = *name + ": " + from_source.error();
            return;
        }
        password = std::move(*from_source);
    } else if (target->unusable) {
        app.target_problem = *name + ": " + *target->unusable;
        return;
    }
    const ChosenSettings& chosen = target->chosen;
    app.server = chosen.server;
    app.port = std::to_string(chosen.port);
    app.tls = chosen.tls;
    app.ca_file = chosen.ca_file.value_or("");
    app.user = chosen.user;
    // A target without a skin or folder leaves the form's, as operands stand in for them.
    if (!chosen.skin.empty()) app.skin_name = chosen.skin;
    if (!chosen.folder.empty()) app.source_dir = chosen.folder;
    // Empty when the operator types it: no other server's password stays in the field.
    app.password = std::move(password);
    app.password_source = target->password_source;
    app.chosen_target = *name;
    // Taken after the fields are set, so that it equals the form at this moment and the next
    // comparison finds no difference.
    app.target_fill = fill_of(app);
    // A warning does not prevent the choice; it only appears where a problem would.
    if (target->warning) app.target_problem = *target->warning;
}

void keep_target_honest(PelterApp& app) {
    // Compares server, port, TLS, CA file and user, so a changed skin or folder keeps the target.
    // An edited server drops it, and the target's password does not stay in the form for the new
    // address.
    if (app.chosen_target && app.target_fill && fill_of(app) != *app.target_fill) leave_target(app);
}

}  // namespace pelter
