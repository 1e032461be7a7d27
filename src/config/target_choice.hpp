// The choice of a command's settings: the targets it names, read from the
// targets files, and for each of them (or for none) the settings the
// precedence gives, checked before any password is asked for; then each
// one's password. The notes for the operator (which files were read, which
// variables a target left aside) go to the caller's sink as they arise.
#pragma once

#include "config/password_sources.hpp"
#include "config/setting_precedence.hpp"
#include "config/targets_file.hpp"

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelter {

using NoteSink = std::function<void(std::string_view)>;

// The targets the operator named: some by name, in their order, or all.
struct TargetSelection {
    std::vector<std::string> names;
    bool all = false;
};

// Where the process looks for the targets files: `config` (--config FILE)
// alone, else its current folder, XDG_CONFIG_HOME and HOME.
TargetsLookup process_targets_lookup(std::optional<std::string> config);

// The files `lookup` finds, read and combined; no file found is an error
// saying where to write one. Files found by looking, not named, are told
// ("note: targets from FILE"): a folder's pelter.toml may have come with
// the folder.
std::expected<KnownTargets, std::string> load_targets(const TargetsLookup& lookup, const NoteSink& note);

// The targets of the selection, in its order; none, and no file read,
// when it names none.
std::expected<std::vector<Target>, std::string> wanted_targets(const TargetSelection& selection,
                                                               const TargetsLookup& lookup, const NoteSink& note);

// What a command does with the folder: reads it (it must be a folder), or
// fills it (it may be missing, but not be something else).
enum class FolderUse { None, Read, Fill };

struct CommandNeeds {
    FolderUse folder = FolderUse::None;
    // The leading operands left out for the target to give: 0, 1 (the
    // skin) or 2 (the skin and the folder).
    std::size_t left_to_target = 0;
};

// The settings for one target, or for none (`target` absent).
struct Choice {
    std::optional<std::string> target;
    ChosenSettings chosen;
};

// One choice without targets, else one per target in their order. The
// first target whose settings fail ends the choice with an error naming the
// target ("target 'x': no skin: ..."); the variables the targets left aside
// are told before that, once each.
std::expected<std::vector<Choice>, std::string> choose_for_targets(const Overrides& typed,
                                                                   const EnvironmentSettings& environment,
                                                                   const std::vector<Target>& targets,
                                                                   const CommandNeeds& needs, const NoteSink& note);

// The password of a choice from its first source (see
// obtain_chosen_password); an error names the target.
std::expected<std::string, std::string> choice_password(const Choice& choice,
                                                        const std::optional<std::string>& environment_password,
                                                        const PasswordAsking& asking);

}  // namespace pelter
