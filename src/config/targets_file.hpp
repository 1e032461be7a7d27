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

// The targets of every file read: a folder's pelter.toml and the user's own
// file may both be there, and both count.
struct KnownTargets {
    std::vector<std::filesystem::path> paths;  // in the order read
    std::vector<Target> targets;               // file by file, each in its order
};

// A name in two files is an error naming both: a folder that came from
// elsewhere must not stand in for one of the user's own targets, nor the
// other way round, without a word.
std::expected<KnownTargets, std::string> combine_targets_files(std::vector<TargetsFile> files);

// Every file read in turn, then combined.
std::expected<KnownTargets, std::string> read_targets_files(const std::vector<std::filesystem::path>& paths);

// "A" or "A and B": the files, as the notes and errors name them.
std::string targets_file_names(const KnownTargets& known);

// Where to look: --config alone, else pelter.toml in the current folder and
// $XDG_CONFIG_HOME/pelter/targets.toml (XDG_CONFIG_HOME defaulting to
// $HOME/.config). Values are those of the process, given by the caller.
struct TargetsLookup {
    std::optional<std::string> config;  // --config FILE
    std::filesystem::path current_dir;
    std::optional<std::string> xdg_config_home;
    std::optional<std::string> home;
};

// The files to read: --config as given (even when missing, so that its
// absence is an error), else those of the current folder and of the user
// that exist, in that order; none when no file is there.
std::vector<std::filesystem::path> find_targets_files(const TargetsLookup& lookup);

// Errors: "FILE:LINE: KEY: WHY" (or "FILE:LINE:COLUMN: WHY" for bad TOML).
std::expected<TargetsFile, std::string> parse_targets(std::string_view text, const std::filesystem::path& path);
std::expected<TargetsFile, std::string> read_targets_file(const std::filesystem::path& path);

// The target of that name; its absence is an error naming the files.
std::expected<Target, std::string> find_target(const KnownTargets& known, std::string_view name);

}  // namespace pelter
