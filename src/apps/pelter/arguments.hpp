// The command line of pelter: options, commands and their operands, and the
// help texts, all made from one table of commands and one of options.
// Parsing only reads the words; nothing here touches the network or the
// file system.
#pragma once

#include "config/defaults.hpp"
#include "config/target_choice.hpp"
#include "local/local_file.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelter {

enum class CommandName {
    Deploy,
    Create,
    ClearCache,
    Skins,
    Files,
    Cat,
    Defaults,
    SetDefault,
    Pull,
    Verify,
    Targets,
    Watch,
    Publish,
    Rollback,
    History,
};

struct Arguments {
    std::optional<CommandName> command;  // absent for a bare --help or --version
    std::vector<std::string> operands;   // as many as the command takes, or with a target
    // The leading operands (the skin, and the folder) were left out for the
    // target to give; see target_operand_count.
    bool operands_from_target = false;
    std::optional<std::string> server;                    // --server; else QVS_SERVER, the target's, the built-in
    std::optional<std::uint16_t> port;                    // --port; else QVS_PORT, the target's, the built-in
    bool tls = false;                                     // --tls; or the target's
    std::optional<std::string> ca_file;                   // --ca-file FILE; or the target's
    std::optional<std::string> config;                    // --config FILE: the targets file
    std::vector<std::string> targets;                     // --target NAME, in their order
    bool all_targets = false;                             // deploy --all-targets
    bool names = false;                                   // targets --names
    std::optional<std::string> user;                      // --user; else QVS_USER, else the built-in user
    std::optional<std::string> password_file;             // --password-file
    std::optional<std::string> domain;                    // set-default --domain
    std::vector<std::string> domains;                     // publish and rollback --domain, in their order
    std::size_t max_reply = DEFAULT_MAX_REPLY;            // --max-reply
    std::uint64_t max_file_bytes = MAX_LOCAL_FILE_BYTES;  // deploy/watch --max-file-size
    std::size_t in_flight = DEFAULT_IN_FLIGHT;            // --in-flight
    unsigned retries = DEFAULT_RETRIES;                   // deploy --retries: reconnects after a broken connection
    bool verify = false;              // deploy --verify: read back what was uploaded; publish --verify: compare first
    bool strict = false;              // verify --strict: a server-only file fails it too
    bool changed = false;             // deploy --changed
    bool delete_server_only = false;  // deploy or watch --delete
    std::optional<std::uint64_t> max_delete;                // deploy --max-delete N
    bool dry_run = false;                                   // deploy or pull --dry-run
    bool force = false;                                     // pull --force: overwrite local files that differ
    std::vector<std::string> excludes;                      // deploy --exclude, in their order
    bool no_default_excludes = false;                       // deploy --no-default-excludes
    std::chrono::milliseconds debounce = DEFAULT_DEBOUNCE;  // watch --debounce
    bool json = false;
    bool quiet = false;
    bool help = false;
    bool version = false;
};

struct UsageError {
    std::string message;
    std::optional<CommandName> command;  // whose synopsis to show with the message
};

// argv without the program name.
std::expected<Arguments, UsageError> parse_arguments(std::span<const std::string_view> words);

std::string_view command_word(CommandName command);
// How many leading operands a target may stand in for: 2 (skin and folder),
// 1 (the skin) or 0.
std::size_t target_operand_count(CommandName command);
// What the command does with its folder operand.
FolderUse folder_use(CommandName command);
// The same for the command as `args` use it: publish --verify reads a folder.
std::size_t target_operand_count(CommandName command, const Arguments& args);
FolderUse folder_use(CommandName command, const Arguments& args);
std::optional<CommandName> find_command(std::string_view word);

// "usage: pelter [OPTIONS] deploy SKIN DIR", or the program's for no command.
std::string usage_line(std::optional<CommandName> command);
std::string program_help();
std::string command_help(CommandName command);

}  // namespace pelter
