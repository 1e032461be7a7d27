// The targets file: named servers, each with its address, account and where
// its password comes from, and optionally the skin and folder it gets. TOML:
//
//   [targets.staging]
//   server = "staging.example.com"
//   port = 11024
//   user = "admin@example.com"
//   password-file = "~/.config/pelter/staging.password"
//   skin = "corporate"
//   folder = "skins/corporate"
//
// A password itself is refused: it would sit in clear on disk. Relative file
// and folder names are taken from the targets file's own folder, so that the
// file means the same wherever pelter is started. Every error names the
// file, the line and the key.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelter {

struct Target {
    std::string name;
    std::optional<std::string> server;
    std::optional<std::uint16_t> port;
    std::optional<std::string> user;
    std::optional<std::string> password_file;  // absolute, or as written when "-"
    std::optional<std::string> password_env;   // the name of a variable
    std::optional<bool> tls;
    std::optional<std::string> ca_file;
    std::optional<std::string> skin;
    std::optional<std::string> folder;
};

struct TargetsFile {
    std::filesystem::path path;
    std::vector<Target> targets;  // in the order of the file
};

// Where to look: --config, else pelter.toml in the current folder, else
// $XDG_CONFIG_HOME/pelter/targets.toml (XDG_CONFIG_HOME defaulting to
// $HOME/.config). Values are those of the process, given by the caller.
struct TargetsLookup {
    std::optional<std::string> config;  // --config FILE
    std::filesystem::path current_dir;
    std::optional<std::string> xdg_config_home;
    std::optional<std::string> home;
};

// The file to read: --config as given (even when missing, so that its
// absence is an error), else the first of the others that exists; none when
// no file is there.
std::optional<std::filesystem::path> find_targets_file(const TargetsLookup& lookup);

// Errors: "FILE:LINE: KEY: WHY" (or "FILE:LINE:COLUMN: WHY" for bad TOML).
std::expected<TargetsFile, std::string> parse_targets(std::string_view text, const std::filesystem::path& path);
std::expected<TargetsFile, std::string> read_targets_file(const std::filesystem::path& path);

// The target of that name; its absence is an error naming the file.
std::expected<Target, std::string> find_target(const TargetsFile& file, std::string_view name);

}  // namespace pelter
