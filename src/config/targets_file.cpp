/*
 * Finds the targets files, reads their TOML into Target values and merges them into one list that
 * can be searched by name. read_targets_files sends each path through read_targets_file and
 * parse_targets, where read_document walks the tables and read_target matches each key against
 * KEY_RULES, whose setters check the value and fill one field. combine_targets_files then joins
 * the results and refuses a name that occurs twice. The first problem met ends the whole read, and
 * its text is built where the file, line and key are still at hand.
 */
#include "config/targets_file.hpp"
#include "local/local_file.hpp"

#include "config/suggestion.hpp"

#include "pelter/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <toml++/toml.h>

namespace pelter {

namespace {

namespace fs = std::filesystem;

// Where in the file a node is, for the error texts.
struct Place {
    // A reference, so a Place must not outlive the path it was made from; here it is built and
    // used within the call that was given the path.
    const fs::path& path;
    std::string key;  // "targets.NAME.KEY"
    std::uint32_t line;
};

// Gives for example "targets.toml:3: targets.staging.port: must be a number from 1 to 65535".
std::string at(const Place& place, std::string_view why) {
    return fmt::format("{}:{}: {}: {}", place.path.string(), place.line, place.key, why);
}

Place place_of(const fs::path& path, std::string key, const toml::node& node) {
    return {path, std::move(key), node.source().begin.line};
}

// A name shows in output prefixes and shell completion: plain words only.
bool is_plain_name(std::string_view name) {
    // TOML lets a quoted key hold any text, hence the check. The ranges are spelled out to keep to
    // ASCII whatever the locale. A name with a dot needs quotes in the file: [targets.a.b] is read
    // as target a with a key b.
    return !name.empty() && std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    });
}

// as_string gives null for a value of another type, so `user = 5` is refused and not converted.
// Empty text is refused too, which means that a text field that is set in a Target holds at least
// one character.
std::expected<std::string, std::string> text_value(const Place& place, const toml::node& node) {
    const auto* text = node.as_string();
    if (text == nullptr) return std::unexpected(at(place, "must be a text in quotes"));
    if (text->get().empty()) return std::unexpected(at(place, "must not be empty"));
    return text->get();
}

// "~/" is the home folder, as a shell would read it; other relative names
// are taken from the targets file's folder.
std::string file_name_value(const std::string& name, const fs::path& targets_path) {
    // "-" is kept as it stands; joined to the targets file's folder it would become the name of a
    // file there.
    if (name == "-") return name;
    if (name.starts_with("~/")) {
        if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
            return (fs::path(home) / name.substr(2)).string();
    }
    const fs::path given(name);
    if (given.is_absolute()) return name;
    // For /etc/pelter/t.toml, "skins/a" becomes /etc/pelter/skins/a and "../a" becomes /etc/a. The
    // ".." is worked out on the text alone, without following links on disk. If the targets path
    // is itself relative, so is the result.
    return (targets_path.parent_path() / given).lexically_normal().string();
}

using Setter = std::expected<void, std::string> (*)(Target&, const Place&, const toml::node&, const fs::path&);

// One key as written in the file and the function that checks its value and stores it. The setters
// capture nothing, so they convert to plain function pointers and the table can be constexpr.
struct KeyRule {
    std::string_view key;
    Setter set;
};

// The field is assigned after the check has passed, so a refused value leaves it unset.
std::expected<void, std::string> set_text(std::optional<std::string>& field, const Place& place,
                                          const toml::node& node) {
    auto text = text_value(place, node);
    if (!text) return std::unexpected(text.error());
    field = std::move(*text);
    return {};
}

std::expected<void, std::string> set_file(std::optional<std::string>& field, const Place& place, const toml::node& node,
                                          const fs::path& path) {
    auto text = text_value(place, node);
    if (!text) return std::unexpected(text.error());
    field = file_name_value(*text, path);
    return {};
}

// A new key needs a field in Target, a row here and a higher count. Too many rows do not compile,
// but a count above the rows would add rules with an empty key and a null setter. Values that name
// local files go through set_file to be resolved; password-env and skin are names of other things
// and stay as written.
constexpr std::array<KeyRule, 9> KEY_RULES{{
    {"server",
     [](Target& t, const Place& p, const toml::node& n, const fs::path&) { return set_text(t.server, p, n); }},
    {"port",
     [](Target& t, const Place& p, const toml::node& n, const fs::path&) -> std::expected<void, std::string> {
         const auto* number = n.as_integer();
         // The range is checked on the library's 64-bit integer, before the cast: 65536 cast to 16
         // bits would turn into 0. A quoted "11024" is not an integer node and is refused as well.
         if (number == nullptr || number->get() < 1 || number->get() > 65535)
             return std::unexpected(at(p, "must be a number from 1 to 65535"));
         t.port = static_cast<std::uint16_t>(number->get());
         return {};
     }},
    {"user", [](Target& t, const Place& p, const toml::node& n, const fs::path&) { return set_text(t.user, p, n); }},
    {"password-file", [](Target& t, const Place& p, const toml::node& n,
                         const fs::path& f) { return set_file(t.password_file, p, n, f); }},
    {"password-env",
     [](Target& t, const Place& p, const toml::node& n, const fs::path&) { return set_text(t.password_env, p, n); }},
    {"tls",
     [](Target& t, const Place& p, const toml::node& n, const fs::path&) -> std::expected<void, std::string> {
         const auto* flag = n.as_boolean();
         if (flag == nullptr) return std::unexpected(at(p, "must be true or false"));
         t.tls = flag->get();
         return {};
     }},
    {"ca-file",
     [](Target& t, const Place& p, const toml::node& n, const fs::path& f) { return set_file(t.ca_file, p, n, f); }},
    {"skin", [](Target& t, const Place& p, const toml::node& n, const fs::path&) { return set_text(t.skin, p, n); }},
    {"folder",
     [](Target& t, const Place& p, const toml::node& n, const fs::path& f) { return set_file(t.folder, p, n, f); }},
}};

std::expected<Target, std::string> read_target(const fs::path& path, std::string_view name, const toml::node& node) {
    const std::string prefix = fmt::format("targets.{}", name);
    const Place target_place = place_of(path, prefix, node);
    if (!is_plain_name(name))
        return std::unexpected(at(target_place, "a target's name may only hold letters, digits, '-', '_' and '.'"));
    const auto* table = node.as_table();
    if (table == nullptr) return std::unexpected(at(target_place, "must be a table ([targets.NAME])"));
    Target target;
    target.name = std::string(name);
    for (const auto& [key, value] : *table) {
        const Place place = place_of(path, fmt::format("{}.{}", prefix, key.str()), value);
        // Tested ahead of the table lookup, which would otherwise report it as a mere unknown key.
        if (key.str() == "password") {
            return std::unexpected(at(place,
                                      "a password is not taken from the targets file, where it would sit "
                                      "in clear on disk; use password-file or password-env"));
        }
        auto rule = std::ranges::find(KEY_RULES, key.str(), &KeyRule::key);
        if (rule == KEY_RULES.end()) {
            std::vector<std::string_view> keys;
            // The views point into KEY_RULES, which lives as long as the program. A key "sever" is
            // one letter away from "server", so the error suggests that.
            for (const KeyRule& known : KEY_RULES) keys.push_back(known.key);
            return std::unexpected(at(place, "unknown key" + did_you_mean(key.str(), keys)));
        }
        if (auto set = rule->set(target, place, value, path); !set) return std::unexpected(set.error());
    }
    // This has to wait until the loop has seen all keys, since either one may stand alone. The
    // lookup below finds a node because password_env is set from that very key.
    if (target.password_file && target.password_env) {
        const auto* env = table->get("password-env");
        return std::unexpected(
            at(place_of(path, prefix + ".password-env", *env), "give password-file or password-env, not both"));
    }
    return target;
}

std::expected<TargetsFile, std::string> read_document(const toml::table& document, const fs::path& path) {
    TargetsFile file;
    file.path = path;
    // Other top-level keys are refused before any target is read, so that a misspelled [target.x]
    // is an error and not a file that seems to define nothing.
    for (const auto& [key, value] : document) {
        if (key.str() != "targets")
            return std::unexpected(at(place_of(path, std::string(key.str()), value), "unknown key"));
    }
    const toml::node* targets = document.get("targets");
    // A file without targets is valid and gives an empty list; whether that is an error is left to
    // the callers.
    if (targets == nullptr) return file;
    const auto* table = targets->as_table();
    if (table == nullptr) return std::unexpected(at(place_of(path, "targets", *targets), "must be a table"));
    // The table comes sorted by name, so when several targets are faulty the error is about the
    // first by name, not the first in the file.
    for (const auto& [name, value] : *table) {
        auto target = read_target(path, name.str(), value);
        if (!target) return std::unexpected(target.error());
        file.targets.push_back(std::move(*target));
    }
    // The library keeps keys sorted; the operator wrote them in an order of their own.
    std::ranges::stable_sort(file.targets, {},
                             [&](const Target& t) { return table->get(t.name)->source().begin.line; });
    return file;
}

}  // namespace

std::vector<fs::path> find_targets_files(const TargetsLookup& lookup) {
    // Returned without a look at the disk, and the other places are not searched.
    if (lookup.config) return {fs::path(*lookup.config)};
    std::vector<fs::path> found;
    std::error_code error;
    const fs::path here = lookup.current_dir / "pelter.toml";
    if (fs::exists(here, error)) found.push_back(here);
    fs::path config_home;
    // An empty or relative XDG_CONFIG_HOME counts as unset and the search falls back to HOME. With
    // neither usable, the current folder's file is all there can be.
    if (lookup.xdg_config_home && !lookup.xdg_config_home->empty() && fs::path(*lookup.xdg_config_home).is_absolute()) {
        config_home = *lookup.xdg_config_home;
    } else if (lookup.home && !lookup.home->empty()) {
        config_home = fs::path(*lookup.home) / ".config";
    } else {
        return found;
    }
    const fs::path user_file = config_home / "pelter" / "targets.toml";
    // The same file reached both ways is read once.
    if (fs::exists(user_file, error) && !(!found.empty() && fs::equivalent(here, user_file, error)))
        found.push_back(user_file);
    return found;
}

std::expected<TargetsFile, std::string> parse_targets(std::string_view text, const fs::path& path) {
    if (!is_valid_utf8(text)) return std::unexpected(fmt::format("{}: not valid UTF-8", path.string()));
    // The library reports bad TOML by exception; here it becomes the error value.
    try {
        const toml::table document = toml::parse(text, path.string());
        // The values are copied into Target strings, so nothing in the result refers to the
        // document once it is gone.
        return read_document(document, path);
    } catch (const toml::parse_error& error) {
        return std::unexpected(fmt::format("{}:{}:{}: {}", path.string(), error.source().begin.line,
                                           error.source().begin.column, error.description()));
    }
}

std::expected<TargetsFile, std::string> read_targets_file(const fs::path& path) {
    // Never a FIFO or device in its place, which would hang or flood the read.
    auto text = read_small_file(path);
    if (!text) return std::unexpected(fmt::format("targets file {}: {}", path.string(), error_text(text.error())));
    return parse_targets(*text, path);
}

std::expected<KnownTargets, std::string> combine_targets_files(std::vector<TargetsFile> files) {
    KnownTargets known;
    std::vector<fs::path> defined_in;  // the file of each target of `known`
    for (TargetsFile& file : files) {
        for (Target& target : file.targets) {
            auto same = std::ranges::find(known.targets, target.name, &Target::name);
            if (same != known.targets.end()) {
                // defined_in runs parallel to known.targets, so the position of the earlier target
                // is also the position of its file. If staging was the first target of A and turns
                // up again in B, the index is 0 and defined_in[0] is A.
                const fs::path& first = defined_in[static_cast<std::size_t>(same - known.targets.begin())];
                return std::unexpected(fmt::format(
                    "target '{}' is defined both in {} and in {}: remove it from one, or name the file to read "
                    "with --config",
                    target.name, first.string(), file.path.string()));
            }
            // Copied for each target, since the path itself is moved away after the loop. Both
            // lists must grow together or the index above would name the wrong file.
            defined_in.push_back(file.path);
            known.targets.push_back(std::move(target));
        }
        // Recorded even for a file without targets, so that find_target can name each file that
        // was searched.
        known.paths.push_back(std::move(file.path));
    }
    return known;
}

std::expected<KnownTargets, std::string> read_targets_files(const std::vector<fs::path>& paths) {
    std::vector<TargetsFile> files;
    for (const fs::path& path : paths) {
        auto file = read_targets_file(path);
        if (!file) return std::unexpected(file.error());
        files.push_back(std::move(*file));
    }
    return combine_targets_files(std::move(files));
}

std::string targets_file_names(const KnownTargets& known) {
    std::string text;
    for (std::size_t i = 0; i < known.paths.size(); ++i) {
        // Three files give "A, B and C": before the second, i + 1 is 2 and a comma goes in; before
        // the last, it is 3 and " and " does.
        if (i > 0) text += i + 1 == known.paths.size() ? " and " : ", ";
        text += known.paths[i].string();
    }
    return text;
}

// Returns a copy, so the caller may change or move it. A miss reads like "t.toml: no target named
// 'stagin'; did you mean 'staging'? (defined: staging, live)".
std::expected<Target, std::string> find_target(const KnownTargets& known, std::string_view name) {
    auto it = std::ranges::find(known.targets, name, &Target::name);
    if (it == known.targets.end()) {
        std::vector<std::string_view> names;
        for (const Target& target : known.targets) names.push_back(target.name);
        const std::string defined = names.empty() ? std::string(" (it defines none)")
                                                  : fmt::format(" (defined: {})", fmt::join(names, ", "));
        return std::unexpected(fmt::format("{}: no target named '{}'{}{}", targets_file_names(known), name,
                                           did_you_mean(name, names), defined));
    }
    return *it;
}

}  // namespace pelter
