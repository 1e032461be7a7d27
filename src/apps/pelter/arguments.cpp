#include "apps/pelter/arguments.hpp"

#include "config/suggestion.hpp"

#include "config/port.hpp"
#include "pelter/byte_count.hpp"
#include "pelter/text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace pelter {

namespace {

struct CommandInfo {
    CommandName name;
    std::string_view word;
    std::string_view operands;  // as shown in the synopsis
    std::size_t operand_count;
    // How many of the leading operands (the skin, and the folder) a target
    // may stand in for when they are left out.
    std::size_t target_operands;
    FolderUse folder;
    std::string_view summary;
    std::string_view details;
};

constexpr std::array<CommandInfo, 15> COMMANDS{{
    {CommandName::Deploy, "deploy", "SKIN DIR", 2, 2, FolderUse::Read, "deploy a folder as a skin",
     "Creates SKIN on the server if it does not exist, uploads every regular file\n"
     "below DIR, then clears the server's cache for SKIN. One file that fails does\n"
     "not stop the others; the run then ends with exit status 2. Symbolic links,\n"
     "FIFOs and devices inside DIR are skipped, one line each (\"skipped (symbolic\n"
     "link): NAME\", \"skipped (not a regular file): NAME\"); what vanishes while\n"
     "DIR is walked is skipped too (\"vanished: NAME\") and counts as a failed file.\n"
     "\n"
     "pelter keeps a record of what it stored (name, size, SHA-256) for each\n"
     "server, port, user and skin, under $XDG_STATE_HOME/pelter (else\n"
     "~/.local/state/pelter); every deploy brings it up to date. One run at a\n"
     "time uses a record: another deploy or watch of the same server, port, user\n"
     "and skin waits for it (\"waiting for another pelter run on this record\n"
     "(pid N)...\"), at most PELTER_RECORD_WAIT seconds (60), then fails.\n"
     "\n"
     "Files and folders that DIR/.pelterignore names (in .gitignore syntax; a\n"
     "regular file of at most 1 MiB) stay home, and so does a built-in list: .git\n"
     "(folder or file), .hg/, .svn/, .*.swp, *~, #*#, .DS_Store, Thumbs.db,\n"
     ".pelterignore itself, pelter.toml, and what holds secrets: .env and .env.*\n"
     "files, .htpasswd, .npmrc, .ssh/, id_rsa*, id_ed25519* and id_ecdsa*. A \"!\"\n"
     "pattern re-includes what the list excludes.\n"
     "\n"
     "  --verify               after the uploads (and the cache clear), read every\n"
     "                         uploaded file back and compare its bytes; a file\n"
     "                         that differs is a failed file (\"FAIL NAME: ...\")\n"
     "\n"
     "With --target NAME given more than once, or --all-targets, the folder is\n"
     "walked once and deployed to every target at once, each with a connection\n"
     "and retries of its own; every log line starts with the target's name, and\n"
     "a table of the targets, with the address of each, ends the run. Exit status\n"
     "0 when every target succeeded, 1 when every one failed, 2 otherwise. SKIN\n"
     "and DIR may be left out when the targets name their skin and folder.\n"
     "--server, --port, --user, --tls, --ca-file and --password-file cannot serve\n"
     "several targets: each names its own.\n"},
    {CommandName::Create, "create", "SKIN", 1, 1, FolderUse::None, "create an empty skin",
     "Asks the server to create SKIN; the server refuses a name it already has.\n"},
    {CommandName::ClearCache, "clear-cache", "SKIN", 1, 1, FolderUse::None, "clear the server's cache of a skin",
     "Makes the server read the files of SKIN afresh.\n"},
    {CommandName::Skins, "skins", "", 0, 0, FolderUse::None, "list the skins on the server", "Prints one skin name a line.\n"},
    {CommandName::Files, "files", "SKIN", 1, 1, FolderUse::None, "list the files of a skin",
     "Prints one file a line: its name, a tab, its size in bytes (\"-\" when the\n"
     "server does not say).\n"},
    {CommandName::Cat, "cat", "SKIN FILE", 2, 1, FolderUse::None, "write one file of a skin to standard output",
     "Writes the raw bytes of FILE of SKIN to standard output.\n"},
    {CommandName::Defaults, "defaults", "", 0, 0, FolderUse::None, "show the default skins",
     "Prints the server-wide default skin (\"(built-in)\" when none is set), then\n"
     "one line per domain: the domain, a tab, its default skin (\"(inherit)\" when\n"
     "the domain uses the server-wide default).\n"},
    {CommandName::SetDefault, "set-default", "SKIN [--domain D]", 1, 1, FolderUse::None,
     "set the server-wide or a domain's default skin",
     "Sets the server-wide default skin, or with --domain D the default skin of\n"
     "domain D, then prints the default skins as the defaults command does.\n"},
    {CommandName::Publish, "publish", "SKIN [--domain D]...", 1, 1, FolderUse::None,
     "make a skin the default, keeping what it replaces",
     "Checks that SKIN is on the server and that each domain D is known, then sets\n"
     "SKIN as the server-wide default skin, or with --domain (repeatable) as the\n"
     "default of each domain D, and prints what each replaced. The replaced\n"
     "defaults are kept in the publish history of the server and port, under\n"
     "$XDG_STATE_HOME/pelter (else ~/.local/state/pelter), for rollback.\n"},
    {CommandName::Rollback, "rollback", "[--domain D]...", 0, 0, FolderUse::None, "put back what the last publish replaced",
     "Sets the server-wide default (or with --domain, that of each domain D) back\n"
     "to what the last publish of it replaced, as the publish history says; a\n"
     "second rollback goes one publish further back. Nothing is changed when a\n"
     "default is no longer the skin its publish set (someone changed it since),\n"
     "or was not set before the publish (a default can be set, not unset).\n"},
    {CommandName::History, "history", "", 0, 0, FolderUse::None, "list the recent publishes to the server",
     "Prints the publish history of the server and port, newest first, one line\n"
     "per default set: the time (UTC), the default (\"(server-wide)\" or the domain),\n"
     "the skin published, the skin it replaced (\"-\" when none was set) and\n"
     "\"rolled back\" or \"live\", tab-separated. Reads no server, asks no password.\n"},
    {CommandName::Pull, "pull", "SKIN DIR", 2, 2, FolderUse::Fill, "download every file of a skin into a folder",
     "Writes every file of SKIN below DIR, creating DIR and sub-folders as needed.\n"
     "A file already in DIR with the server's bytes is left as it is; one whose\n"
     "bytes differ is kept, not overwritten, unless --force is given: each kept\n"
     "file is listed (\"kept: NAME (local copy differs; --force to overwrite)\")\n"
     "and the run ends with exit status 2. A file name that would end up outside\n"
     "DIR (absolute, with \"..\" or \".\" or empty components, or through a symbolic\n"
     "link inside DIR) is refused; refused or failed files end the run with exit\n"
     "status 2 after the other files have been written.\n"
     "\n"
     "  --force                overwrite local files that differ from the server's\n"
     "                         (\"overwritten: NAME\")\n"
     "  --dry-run              read the skin's files and compare, but write nothing\n"
     "                         (not even DIR): print one line a file, \"write: NAME\"\n"
     "                         (new), \"overwrite: NAME\" (differs, with --force),\n"
     "                         \"kept: NAME (...)\" (differs) or \"unchanged: NAME\",\n"
     "                         then the totals; exit status as the pull would end\n"},
    {CommandName::Verify, "verify", "SKIN DIR", 2, 2, FolderUse::Read, "compare a skin with a folder, byte for byte",
     "Reads every file below DIR back from SKIN and compares the bytes; stores\n"
     "nothing. Prints one line per problem, then a summary line:\n"
     "  DIFFER NAME: first difference at byte N   (or both sizes, when one file\n"
     "                                             is the start of the other)\n"
     "  MISSING NAME: not on the server\n"
     "  SERVER-ONLY NAME: not in the folder\n"
     "  FAIL NAME: ERROR                          (the file could not be compared)\n"
     "Exit status 0 when the server holds exactly the folder's files (server-only\n"
     "files are reported but allowed), 2 when a file differs, is missing or\n"
     "could not be compared, 1 when the check could not be made at all.\n"
     "\n"
     "  --strict               a server-only file fails the check too (exit 2)\n"},
    {CommandName::Targets, "targets", "", 0, 0, FolderUse::None, "list the targets of the targets file",
     "Prints one line per target of the targets file: its name, server, port,\n"
     "user, TLS, skin and folder, tab-separated (\"-\" where the target leaves it\n"
     "out); with --json one object holding the first file's name, the targets,\n"
     "and the names of every file read.\n"
     "\n"
     "  --names                only the names, one a line (for shell completion)\n"},
    {CommandName::Watch, "watch", "SKIN DIR", 2, 2, FolderUse::Read, "keep a skin live: upload every save in a folder",
     "Deploys what changed in DIR (as deploy --changed does), then watches DIR and\n"
     "its sub-folders. Once the folder has been quiet for the debounce, the files\n"
     "saved since the last upload go to SKIN on one connection and the skin's\n"
     "cache is cleared: one line per batch on standard output, with the files,\n"
     "their bytes and the time from the first save to the cleared cache.\n"
     "The rules of .pelterignore and the built-in list apply as for deploy.\n"
     "A file removed from DIR is reported and stays on the server. A file that\n"
     "cannot be read goes again with the next batch. When the connection breaks,\n"
     "pelter connects again (waiting 0.5 s, 1 s, 2 s ... up to 5 s) and then\n"
     "deploys what changed meanwhile. Ctrl-C ends the watch (exit status 0).\n"
     "\n"
     "  --debounce MS          quiet time before a batch goes (150)\n"
     "  --exclude GLOB         leave GLOB home too, as for deploy (repeatable)\n"
     "  --no-default-excludes  do not apply the built-in list\n"},
}};

constexpr std::string_view COMMON_OPTIONS =
    "Options:\n"
    "  --server ADDRESS       server address: a host name, IPv4, or IPv6 in\n"
    "                         brackets (127.0.0.1)\n"
    "  --port PORT            server port (11024)\n"
    "  --tls                  connect with TLS; the server's certificate must be\n"
    "                         valid for the server's name or address and come\n"
    "                         from a CA of the system's certificate store\n"
    "  --ca-file FILE         with TLS (implies --tls), trust only the CA\n"
    "                         certificates in FILE (PEM) instead\n"
    "  --user USER            administrator account (QVS_USER, else the built-in\n"
    "                         postmaster account)\n"
    "  --target NAME          take server, port, user, password source, TLS, skin\n"
    "                         and folder from the target NAME of the targets\n"
    "                         files; the skin and folder operands may be left out\n"
    "  --config FILE          the targets file, and no other (else both\n"
    "                         pelter.toml in the current folder and\n"
    "                         $XDG_CONFIG_HOME/pelter/targets.toml, whichever are\n"
    "                         there, XDG_CONFIG_HOME defaulting to ~/.config; a\n"
    "                         target named in both is an error)\n"
    "  --password-file FILE   read the password from the first line of FILE\n"
    "                         (\"-\" for standard input)\n"
    "  --max-reply BYTES      largest message taken from the server (1G; suffixes\n"
    "                         K, M, G); a bigger one ends the run with an error\n"
    "  --in-flight N          requests a deploy or pull keeps in flight at once\n"
    "                         (256; 1 waits for each reply before the next request)\n"
    "  --json                 print results as JSON\n"
    "  --quiet                print no progress or log lines, only errors\n"
    "  --help                 show help (for a command: pelter COMMAND --help)\n"
    "  --version              show the version\n"
    "\n"
    "Each setting comes from its option, else from the target, else from the\n"
    "environment (QVS_SERVER, QVS_PORT, QVS_USER), else from the built-in default.\n"
    "The password comes from --password-file, else from the target's password-file\n"
    "or password-env, else from QVS_PASSWORD, else from a prompt on the terminal;\n"
    "never from the command line. A target that names its user or a password\n"
    "source takes neither QVS_USER nor QVS_PASSWORD. A variable left aside for the\n"
    "target's value is told on standard error (\"note: QVS_PORT is ignored: ...\").\n"
    "Options may come before or after the command; after \"--\" every word is an\n"
    "operand (for names that begin with \"-\").\n";

constexpr std::string_view EXIT_STATUSES =
    "Exit status: 0 success, 1 failure, 2 deploy or pull completed with errors\n"
    "or verify found a difference, 64 usage error.\n";

// A command's help shows its own options; the rest are the program's.
constexpr std::string_view GLOBAL_OPTIONS_POINTER =
    "Global options (--server, --port, --tls, --user, --target, --config,\n"
    "--password-file, --json, --quiet and more): pelter help.\n";

const CommandInfo& info_of(CommandName command) {
    return *std::ranges::find(COMMANDS, command, &CommandInfo::name);
}

std::string unknown_command(std::string_view word) {
    std::vector<std::string_view> words;
    for (const CommandInfo& info : COMMANDS) words.push_back(info.word);
    words.push_back("help");
    return fmt::format("unknown command '{}'{}", word, did_you_mean(word, words));
}

// "missing operand DIR": the placeholder of operand `index` in the synopsis.
std::string missing_operand(const CommandInfo& info, std::size_t index) {
    std::size_t at = 0;
    std::string_view operands = info.operands;
    while (!operands.empty()) {
        const std::size_t blank = operands.find(' ');
        const std::string_view word = operands.substr(0, blank);
        if (!word.starts_with('[') && !word.starts_with('-') && at++ == index)
            return fmt::format("missing operand {}", word);
        if (blank == std::string_view::npos) break;
        operands.remove_prefix(blank + 1);
    }
    return "missing operand";
}

// Every option the help texts list, at the start of a line: the names a
// mistyped option is held against, spelt where the options are explained.
const std::vector<std::string_view>& known_options() {
    static const std::string texts = [] {
        std::string all = program_help();
        for (const CommandInfo& info : COMMANDS) all += command_help(info.name);
        return all;
    }();
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> found;
        std::string_view rest = texts;
        for (std::size_t end; !rest.empty(); rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1)) {
            end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            if (!line.starts_with("  --")) continue;
            line.remove_prefix(2);
            const std::string_view name = line.substr(0, line.find(' '));
            if (std::ranges::find(found, name) == found.end()) found.push_back(name);
        }
        return found;
    }();
    return names;
}

// The options that take a value.
enum class ValueOption { Server, Port, User, PasswordFile, CaFile, Domain, MaxReply, InFlight, Exclude, Retries, Config, Target, Debounce };

std::optional<ValueOption> find_value_option(std::string_view name) {
    if (name == "--server") return ValueOption::Server;
    if (name == "--port") return ValueOption::Port;
    if (name == "--user") return ValueOption::User;
    if (name == "--password-file") return ValueOption::PasswordFile;
    if (name == "--ca-file") return ValueOption::CaFile;
    if (name == "--domain") return ValueOption::Domain;
    if (name == "--max-reply") return ValueOption::MaxReply;
    if (name == "--in-flight") return ValueOption::InFlight;
    if (name == "--exclude") return ValueOption::Exclude;
    if (name == "--retries") return ValueOption::Retries;
    if (name == "--config") return ValueOption::Config;
    if (name == "--target") return ValueOption::Target;
    if (name == "--debounce") return ValueOption::Debounce;
    return std::nullopt;
}

struct Parser {
    Arguments args;
};

// More requests in flight than this gain nothing over a long link and only
// hold more replies at once.
constexpr std::size_t MAX_IN_FLIGHT = 4096;

// Decimal digits only, 1 to MAX_IN_FLIGHT.
std::optional<std::size_t> parse_in_flight(std::string_view text) {
    if (text.empty() || text.size() > 4) return std::nullopt;
    std::size_t count = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        count = count * 10 + static_cast<std::size_t>(c - '0');
    }
    if (count == 0 || count > MAX_IN_FLIGHT) return std::nullopt;
    return count;
}

// Past this many reconnects a server that keeps dropping the connection is
// not coming back within the deploy.
constexpr unsigned MAX_RETRIES = 100;

// Decimal digits only, 0 to MAX_RETRIES.
std::optional<unsigned> parse_retries(std::string_view text) {
    if (text.empty() || text.size() > 3) return std::nullopt;
    unsigned count = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        count = count * 10 + static_cast<unsigned>(c - '0');
    }
    if (count > MAX_RETRIES) return std::nullopt;
    return count;
}

// A debounce longer than this is no longer "a moment later".
constexpr unsigned MAX_DEBOUNCE_MS = 60'000;

// Decimal digits only, 1 to MAX_DEBOUNCE_MS.
std::optional<unsigned> parse_debounce(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned ms = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        ms = ms * 10 + static_cast<unsigned>(c - '0');
    }
    if (ms == 0 || ms > MAX_DEBOUNCE_MS) return std::nullopt;
    return ms;
}

std::expected<void, UsageError> set_value(Parser& parser, ValueOption option, std::string_view name,
                                          std::string_view value) {
    Arguments& args = parser.args;
    switch (option) {
        case ValueOption::Server: args.server = std::string(value); break;
        case ValueOption::Port: {
            auto port = parse_port(value);
            // Port 0 reaches no server: the targets file refuses it too.
            if (!port || *port == 0) {
                const bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos;
                return std::unexpected(UsageError{
                    digits ? "port must be from 1 to 65535" : "port must be a number from 1 to 65535", args.command});
            }
            args.port = *port;
            break;
        }
        case ValueOption::User: args.user = std::string(value); break;
        case ValueOption::PasswordFile:
            if (value.empty()) {
                return std::unexpected(UsageError{fmt::format("{} needs a file name", name), args.command});
            }
            args.password_file = std::string(value);
            break;
        case ValueOption::CaFile:
            if (value.empty()) {
                return std::unexpected(UsageError{fmt::format("{} needs a file name", name), args.command});
            }
            args.ca_file = std::string(value);
            break;
        case ValueOption::Domain:
            if (value.empty()) {
                return std::unexpected(UsageError{"domain must not be empty", args.command});
            }
            args.domain = std::string(value);
            if (std::ranges::find(args.domains, value) == args.domains.end()) args.domains.emplace_back(value);
            break;
        case ValueOption::MaxReply: {
            const auto bytes = parse_byte_count(value);
            if (!bytes || *bytes == 0 || *bytes > SIZE_MAX) {
                return std::unexpected(UsageError{
                    fmt::format("{} needs a byte count of at least 1 (suffixes K, M, G)", name), args.command});
            }
            args.max_reply = *bytes;
            break;
        }
        case ValueOption::InFlight: {
            const auto count = parse_in_flight(value);
            if (!count) {
                return std::unexpected(UsageError{
                    fmt::format("{} needs a number from 1 to {}", name, MAX_IN_FLIGHT), args.command});
            }
            args.in_flight = *count;
            break;
        }
        case ValueOption::Retries: {
            const auto count = parse_retries(value);
            if (!count) {
                return std::unexpected(UsageError{
                    fmt::format("{} needs a number from 0 to {}", name, MAX_RETRIES), args.command});
            }
            args.retries = *count;
            args.retries_given = true;
            break;
        }
        case ValueOption::Config:
            if (value.empty()) {
                return std::unexpected(UsageError{fmt::format("{} needs a file name", name), args.command});
            }
            args.config = std::string(value);
            break;
        case ValueOption::Target:
            if (value.empty()) {
                return std::unexpected(UsageError{fmt::format("{} needs a name", name), args.command});
            }
            if (std::ranges::find(args.targets, value) == args.targets.end()) args.targets.emplace_back(value);
            break;
        case ValueOption::Debounce: {
            const auto ms = parse_debounce(value);
            if (!ms) {
                return std::unexpected(UsageError{
                    fmt::format("{} needs milliseconds from 1 to {}", name, MAX_DEBOUNCE_MS), args.command});
            }
            args.debounce = std::chrono::milliseconds(*ms);
            args.debounce_given = true;
            break;
        }
        case ValueOption::Exclude:
            if (value.empty()) {
                return std::unexpected(UsageError{fmt::format("{} needs a pattern", name), args.command});
            }
            args.excludes.emplace_back(value);
            break;
    }
    return {};
}

std::expected<void, UsageError> take_option(Parser& parser, std::string_view word,
                                            std::span<const std::string_view> words, std::size_t& i) {
    Arguments& args = parser.args;
    std::string_view name = word;
    std::optional<std::string_view> inline_value;
    if (auto eq = word.find('='); eq != std::string_view::npos) {
        name = word.substr(0, eq);
        inline_value = word.substr(eq + 1);
    }
    if (name == "--password") {
        return std::unexpected(
            UsageError{"--password is not accepted: a password on the command line can be read by other "
                       "users; use QVS_PASSWORD, --password-file FILE or the prompt",
                       args.command});
    }
    if (auto option = find_value_option(name)) {
        std::string_view value;
        if (inline_value) {
            value = *inline_value;
        } else if (i + 1 < words.size()) {
            value = words[++i];
        } else {
            return std::unexpected(UsageError{fmt::format("{} needs a value", name), args.command});
        }
        return set_value(parser, *option, name, value);
    }
    if (inline_value) {
        return std::unexpected(UsageError{fmt::format("{} takes no value", name), args.command});
    }
    if (name == "--json") {
        args.json = true;
    } else if (name == "--tls") {
        args.tls = true;
    } else if (name == "--verify") {
        args.verify = true;
    } else if (name == "--strict") {
        args.strict = true;
    } else if (name == "--changed") {
        args.changed = true;
    } else if (name == "--dry-run" || name == "-n") {
        args.dry_run = true;
    } else if (name == "--force") {
        args.force = true;
    } else if (name == "--quiet" || name == "-q") {
        args.quiet = true;
    } else if (name == "--help" || name == "-h") {
        args.help = true;
    } else if (name == "--version" || name == "-V") {
        args.version = true;
    } else if (name == "--all-targets") {
        args.all_targets = true;
    } else if (name == "--names") {
        args.names = true;
    } else if (name == "--no-default-excludes") {
        args.no_default_excludes = true;
    } else {
        return std::unexpected(
            UsageError{fmt::format("unknown option {}{}", word, did_you_mean(name, known_options())), args.command});
    }
    return {};
}

bool is_option(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

std::optional<std::string_view> connection_option_given(const Arguments& args);

std::expected<void, UsageError> check_target_options(const Arguments& args) {
    if (args.all_targets && args.command != CommandName::Deploy)
        return std::unexpected(UsageError{"--all-targets belongs to deploy", args.command});
    if (args.all_targets && !args.targets.empty())
        return std::unexpected(UsageError{"give --target or --all-targets, not both", args.command});
    if (args.targets.size() > 1 && args.command != CommandName::Deploy)
        return std::unexpected(UsageError{"only deploy takes more than one --target", args.command});
    if (args.names && args.command != CommandName::Targets)
        return std::unexpected(UsageError{"--names belongs to targets", args.command});
    if (!args.targets.empty() && args.command == CommandName::Targets)
        return std::unexpected(UsageError{"--target does not belong to targets", args.command});
    // Each of several targets names its own server and account: an option
    // typed once cannot mean all of them.
    if (args.targets.size() > 1 || args.all_targets) {
        if (auto option = connection_option_given(args))
            return std::unexpected(UsageError{
                fmt::format("{} cannot serve several targets: each names its own in the targets file", *option),
                args.command});
    }
    return {};
}

// The first connection option on the command line, by its name.
std::optional<std::string_view> connection_option_given(const Arguments& args) {
    if (args.server) return "--server";
    if (args.port) return "--port";
    if (args.user) return "--user";
    if (args.tls) return "--tls";
    if (args.ca_file) return "--ca-file";
    if (args.password_file) return "--password-file";
    return std::nullopt;
}

std::expected<void, UsageError> check_operands(Arguments& args) {
    const CommandInfo& info = info_of(*args.command);
    if (auto checked = check_target_options(args); !checked) return checked;
    // A target may name the skin (and the folder): then they may be left out.
    const bool has_target = !args.targets.empty() || args.all_targets;
    args.operands_from_target = has_target && info.target_operands > 0 &&
                                args.operands.size() == info.operand_count - info.target_operands;
    const std::size_t left_out = args.operands_from_target ? info.target_operands : 0;
    if (args.operands.size() + left_out < info.operand_count) {
        return std::unexpected(UsageError{missing_operand(info, args.operands.size() + left_out), args.command});
    }
    if (args.operands.size() + left_out > info.operand_count) {
        return std::unexpected(UsageError{
            fmt::format("unexpected operand '{}'", args.operands[info.operand_count - left_out]), args.command});
    }
    const bool takes_domains = args.command == CommandName::Publish || args.command == CommandName::Rollback;
    if (args.domain && args.command != CommandName::SetDefault && !takes_domains) {
        return std::unexpected(UsageError{"--domain belongs to set-default, publish and rollback", args.command});
    }
    if (args.command == CommandName::SetDefault && args.domains.size() > 1) {
        return std::unexpected(UsageError{"set-default takes one --domain", args.command});
    }
    if (args.verify && args.command != CommandName::Deploy) {
        return std::unexpected(UsageError{"--verify belongs to deploy", args.command});
    }
    if (args.strict && args.command != CommandName::Verify) {
        return std::unexpected(UsageError{"--strict belongs to verify", args.command});
    }
    if (args.command != CommandName::Deploy && args.changed) {
        return std::unexpected(UsageError{"--changed belongs to deploy", args.command});
    }
    if (args.dry_run && args.command != CommandName::Deploy && args.command != CommandName::Pull) {
        return std::unexpected(UsageError{"--dry-run belongs to deploy and pull", args.command});
    }
    if (args.force && args.command != CommandName::Pull) {
        return std::unexpected(UsageError{"--force belongs to pull", args.command});
    }
    if (args.debounce_given && args.command != CommandName::Watch) {
        return std::unexpected(UsageError{"--debounce belongs to watch", args.command});
    }
    const bool reconnects = args.command == CommandName::Deploy || args.command == CommandName::Pull ||
                            args.command == CommandName::Verify;
    if (args.retries_given && !reconnects)
        return std::unexpected(UsageError{"--retries belongs to deploy, pull and verify", args.command});
    // The watch applies the rules as a deploy does.
    if (args.command != CommandName::Deploy && args.command != CommandName::Watch) {
        if (!args.excludes.empty())
            return std::unexpected(UsageError{"--exclude belongs to deploy", args.command});
        if (args.no_default_excludes)
            return std::unexpected(UsageError{"--no-default-excludes belongs to deploy", args.command});
    }
    // The operands given are the last ones of the synopsis.
    if (info.operand_count > 0 && left_out == 0) {
        std::string& skin = args.operands[0];
        // set-default takes the skin as the window does: without surrounding white space.
        if (args.command == CommandName::SetDefault) skin = std::string(trim(skin));
        if (skin.empty()) return std::unexpected(UsageError{"skin name is required", args.command});
    }
    if (info.operand_count > 1 && left_out < 2 && args.operands[1 - left_out].empty()) {
        std::string_view what = args.command == CommandName::Cat ? "file name" : "folder";
        return std::unexpected(UsageError{fmt::format("{} is required", what), args.command});
    }
    return {};
}

}  // namespace

std::string_view command_word(CommandName command) { return info_of(command).word; }

std::size_t target_operand_count(CommandName command) { return info_of(command).target_operands; }

FolderUse folder_use(CommandName command) { return info_of(command).folder; }

std::optional<CommandName> find_command(std::string_view word) {
    auto it = std::ranges::find(COMMANDS, word, &CommandInfo::word);
    if (it == COMMANDS.end()) return std::nullopt;
    return it->name;
}

std::expected<Arguments, UsageError> parse_arguments(std::span<const std::string_view> words) {
    Parser parser;
    Arguments& args = parser.args;
    bool options_ended = false;
    bool asks_help = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string_view word = words[i];
        if (!options_ended && word == "--") {
            options_ended = true;
        } else if (!options_ended && is_option(word)) {
            if (auto taken = take_option(parser, word, words, i); !taken)
                return std::unexpected(taken.error());
        } else if (!args.command && !asks_help && word == "help") {
            asks_help = true;  // pelter help [COMMAND]
            args.help = true;
        } else if (!args.command) {
            args.command = find_command(word);
            if (!args.command) {
                if (args.help && !asks_help) return args;  // "pelter --help whatever" still helps
                return std::unexpected(UsageError{unknown_command(word), std::nullopt});
            }
        } else if (asks_help) {
            return std::unexpected(UsageError{fmt::format("help takes one command, not '{}'", word), std::nullopt});
        } else {
            args.operands.emplace_back(word);
        }
    }
    if (args.help || args.version) return args;
    if (!args.command) return std::unexpected(UsageError{"no command given", std::nullopt});
    if (auto checked = check_operands(args); !checked) return std::unexpected(checked.error());
    return args;
}

std::string usage_line(std::optional<CommandName> command) {
    if (!command) return "usage: pelter [OPTIONS] COMMAND [ARGUMENTS]\n";
    const CommandInfo& info = info_of(*command);
    if (info.operands.empty()) return fmt::format("usage: pelter [OPTIONS] {}\n", info.word);
    return fmt::format("usage: pelter [OPTIONS] {} {}\n", info.word, info.operands);
}

std::string program_help() {
    std::string text = usage_line(std::nullopt);
    text += "\nDeploys and inspects the skins of a QVS server.\n\nCommands:\n";
    for (const CommandInfo& info : COMMANDS) {
        std::string left = fmt::format("{} {}", info.word, info.operands);
        text += fmt::format("  {:<30} {}\n", left, info.summary);
    }
    text += fmt::format("  {:<30} {}\n", "help [COMMAND]", "show this help, or a command's");
    text += "\n";
    text += COMMON_OPTIONS;
    text += "\n";
    text += EXIT_STATUSES;
    return text;
}

std::string command_help(CommandName command) {
    const CommandInfo& info = info_of(command);
    std::string text = usage_line(command);
    std::string summary(info.summary);
    summary.front() = static_cast<char>(summary.front() - 'a' + 'A');
    text += fmt::format("\n{}.\n\n{}", summary, info.details);
    if (command == CommandName::SetDefault) {
        text += "\n  --domain D             set the default of domain D instead of the server's\n";
    }
    if (command == CommandName::Publish || command == CommandName::Rollback) {
        text += "\n  --domain D             the default of domain D instead of the server's\n"
                "                         (repeatable)\n";
    }
    if (command == CommandName::Deploy) {
        text +=
            "\n  --changed              upload only the files that are new or changed since\n"
            "                         the record, or whose size on the server differs from\n"
            "                         it; a file another client stored with the same size\n"
            "                         is missed (deploy without --changed to send all)\n"
            "  --dry-run              store nothing: print each file as new, changed,\n"
            "                         unchanged, excluded, server-only or skipped (a\n"
            "                         link, FIFO or device), with totals\n"
            "  --exclude GLOB         leave GLOB home too, in .pelterignore syntax, after\n"
            "                         the file's rules (repeatable)\n"
            "  --no-default-excludes  do not apply the built-in list\n"
            "  --target NAME          deploy to the target NAME; repeat it to deploy to\n"
            "                         several at once\n"
            "  --all-targets          deploy to every target of the targets file at once\n"
            "  --retries N            when the connection breaks or times out, connect and\n"
            "                         log in again up to N times in all (2; waiting 0.5 s,\n"
            "                         then 1 s, 2 s ...) and go on with the files not yet\n"
            "                         confirmed; a file the server refused is not retried\n";
    }
    if (command == CommandName::Pull || command == CommandName::Verify) {
        text +=
            "\n  --retries N            when the connection breaks or times out, connect and\n"
            "                         log in again up to N times in all (2; waiting 0.5 s,\n"
            "                         then 1 s, 2 s ...) and read again the files not yet\n"
            "                         answered\n";
    }
    text += "\n";
    text += GLOBAL_OPTIONS_POINTER;
    text += "\n";
    text += EXIT_STATUSES;
    return text;
}

}  // namespace pelter
