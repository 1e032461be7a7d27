/*
 * Turns what the operator typed, the environment and the targets files into settings that a
 * command can run with. wanted_targets looks the named targets up through load_targets,
 * choose_for_targets puts each of them through checked_choice, and choice_password takes one of
 * the resulting choices. An empty target list has a meaning between these steps: one choice is
 * made without a target. Failures travel back as error values, and those found while checking a
 * target's settings or getting its password start with its name.
 */
#include "config/target_choice.hpp"

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

namespace pelter {

namespace {

// A variable set to nothing comes back as an empty string, not as absent, so a caller that treats
// both alike must test for it, as find_targets_files does.
std::optional<std::string> environment_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::string whose(const std::optional<std::string>& target) {
    return target ? fmt::format("target '{}': ", *target) : std::string();
}

// Problems with the local folder are found before the password is asked for.
std::optional<std::string> check_local_folder(FolderUse use, const std::string& dir) {
    // With an error code, a failed query answers false instead of throwing. For Fill, a folder
    // skins/new that is not there yet passes, while an existing plain file of that name is
    // refused; for Read both are refused.
    std::error_code error;
    if (use == FolderUse::Read && !std::filesystem::is_directory(dir, error)) {
        return fmt::format("not a directory: {}", dir);
    }
    if (use == FolderUse::Fill && std::filesystem::exists(dir, error) && !std::filesystem::is_directory(dir, error)) {
        return fmt::format("not a directory: {}", dir);
    }
    return std::nullopt;
}

// What a target must give when the operands are left to it.
std::optional<std::string> missing_from_target(const CommandNeeds& needs, const ChosenSettings& chosen) {
    if (needs.left_to_target == 0) return std::nullopt;
    // With two operands left out, a skin without a folder fails here. Past this line a count of
    // two has both values, so the next test matters for a count of one.
    if (needs.left_to_target > 1 && (chosen.skin.empty() || chosen.folder.empty()))
        return "no skin and folder: give SKIN DIR, or skin and folder in the target";
    if (chosen.skin.empty()) return "no skin: give SKIN, or skin in the target";
    return std::nullopt;
}

std::expected<Choice, std::string> checked_choice(const Overrides& typed, const EnvironmentSettings& environment,
                                                  const Target* target, const CommandNeeds& needs) {
    auto chosen = choose_settings(typed, environment, target);
    if (!chosen) return std::unexpected(chosen.error());
    const std::optional<std::string> name = target != nullptr ? std::optional(target->name) : std::nullopt;
    // Missing values are looked for before the folder is checked, so that a command that left out
    // both operands is told what to give and not that an empty path is no directory.
    if (auto missing = missing_from_target(needs, *chosen)) return std::unexpected(whose(name) + *missing);
    if (auto problem = check_local_folder(needs.folder, chosen->folder)) return std::unexpected(whose(name) + *problem);
    if (auto refused = refuse_control_characters(chosen->user, "the user"))
        return std::unexpected(whose(name) + *refused);
    return Choice{name, std::move(*chosen)};
}

}  // namespace

TargetsLookup process_targets_lookup(std::optional<std::string> config) {
    std::error_code error;
    return {.config = std::move(config),
            .current_dir = std::filesystem::current_path(error),
            .xdg_config_home = environment_value("XDG_CONFIG_HOME"),
            .home = environment_value("HOME")};
}

std::expected<KnownTargets, std::string> load_targets(const TargetsLookup& lookup, const NoteSink& note) {
    const auto paths = find_targets_files(lookup);
    if (paths.empty()) {
        return std::unexpected(
            std::string("no targets file: give --config FILE, or write pelter.toml in the current folder or "
                        "targets.toml in $XDG_CONFIG_HOME/pelter (~/.config/pelter)"));
    }
    auto known = read_targets_files(paths);
    if (known && !lookup.config) note("note: targets from " + targets_file_names(*known));
    return known;
}

std::expected<std::vector<Target>, std::string> wanted_targets(const TargetSelection& selection,
                                                               const TargetsLookup& lookup, const NoteSink& note) {
    if (selection.names.empty() && !selection.all) return std::vector<Target>{};
    auto known = load_targets(lookup, note);
    if (!known) return std::unexpected(known.error());
    // With `all` set, names given beside it are not looked at.
    if (selection.all) {
        // An empty list would mean "no target" to choose_for_targets, which would then go on with
        // the typed and environment settings alone, so asking for all targets where there are none
        // has to fail here.
        if (known->targets.empty()) return std::unexpected(fmt::format("{}: no targets", targets_file_names(*known)));
        return known->targets;
    }
    std::vector<Target> targets;
    for (const std::string& name : selection.names) {
        auto target = find_target(*known, name);
        if (!target) return std::unexpected(target.error());
        // find_target gives a copy, so moving from it leaves `known` whole, and a name given twice
        // yields two entries.
        targets.push_back(std::move(*target));
    }
    return targets;
}

std::expected<std::vector<Choice>, std::string> choose_for_targets(const Overrides& typed,
                                                                   const EnvironmentSettings& environment,
                                                                   const std::vector<Target>& targets,
                                                                   const CommandNeeds& needs, const NoteSink& note) {
    std::vector<Choice> choices;
    if (targets.empty()) {
        auto choice = checked_choice(typed, environment, nullptr, needs);
        if (!choice) return std::unexpected(choice.error());
        choices.push_back(std::move(*choice));
        return choices;
    }
    std::vector<TargetIgnored> ignored;
    std::optional<std::string> failure;
    for (const Target& target : targets) {
        auto choice = checked_choice(typed, environment, &target, needs);
        if (!choice) {
            // Held back until after the loop, so that the notes on the targets before this one
            // still go out; the failing target adds none.
            failure = choice.error();
            break;
        }
        // Copied here because the next line moves the choice away.
        ignored.push_back({target.name, choice->chosen.ignored});
        choices.push_back(std::move(*choice));
    }
    for (const std::string& line : ignored_variable_notes(ignored)) note(line);
    if (failure) return std::unexpected(*failure);
    return choices;
}

std::expected<std::string, std::string> choice_password(const Choice& choice,
                                                        const std::optional<std::string>& environment_password,
                                                        const PasswordAsking& asking) {
    auto password = obtain_chosen_password(choice.chosen, environment_password, asking);
    // Without a target the prefix is empty and the error passes unchanged.
    if (!password) return std::unexpected(whose(choice.target) + password.error());
    return password;
}

}  // namespace pelter
