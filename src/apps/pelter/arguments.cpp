/*
 * Turns the words of a command line into Arguments or a UsageError, and writes the help from the
 * same tables. COMMANDS holds the operands and texts of the commands; OPTIONS holds how an option
 * is set, which commands it belongs to and its help, so parsing, checks and help draw on one
 * source. parse_arguments walks the words once, filling a Parser through the options' setters,
 * then runs four checks in a fixed order and stops at the first failure. Those checks read the
 * command without testing for it, so they must come after the test that one was given.
 */
#include "apps/pelter/arguments.hpp"

#include "config/suggestion.hpp"

#include "config/port.hpp"
#include "pelter/byte_count.hpp"
#include "pelter/text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

#include <fmt/format.h>

namespace pelter {

namespace {

// One row of the command table. Its texts are views of string literals, so a row can be copied and
// changed, as info_for does, without owning any memory.
struct CommandInfo {
    CommandName name;
    // Matched whole and with its case by find_command, which takes the first row that fits, so two
    // rows must not share a word.
    std::string_view word;
    // Required operands come first, plain and parted by single blanks; optional parts follow in
    // brackets. missing_operand picks placeholders out of this text by position, so its wording is
    // data as well as display.
    std::string_view operands;  // as shown in the synopsis
    // An exact number, not a minimum: count_operands refuses fewer and more alike. Bracketed parts
    // are not counted, so publish has 1 here although its synopsis also shows DIR.
    std::size_t operand_count;
    // How many of the leading operands (the skin, and the folder) a target
    // may stand in for when they are left out.
    std::size_t target_operands;
    // Describes the row without options; info_for changes it from None to Read for publish
    // --verify.
    FolderUse folder;
    // Has to start with a lower-case ASCII letter and have no full stop: command_help capitalises
    // it by arithmetic and adds the stop, while program_help prints it as it is.
    std::string_view summary;
    // Ends with its own line break, since command_help puts the next part straight after it. It is
    // inserted as an argument and not read as a format, so braces in it would print as they are.
    std::string_view details;
    // Text between the command's first options and its others in its help.
    std::string_view after_first_options = {};
};

// Row order shows to the user: it is the order of the program's help, of the commands named in a
// refusal and of the names offered for a mistyped option. The count in the type has to grow with
// the rows: too many rows do not compile, and too few leave blank ones at the end.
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
     "pattern re-includes what the list excludes.\n",
     // after its first options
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
    {CommandName::Skins, "skins", "", 0, 0, FolderUse::None, "list the skins on the server",
     "Prints one skin name a line.\n"},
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
    {CommandName::Publish, "publish", "SKIN [DIR --verify] [--domain D]...", 1, 1, FolderUse::None,
     "make a skin the default, keeping what it replaces",
     "Checks that SKIN is on the server and that each domain D is known, then sets\n"
     "SKIN as the server-wide default skin, or with --domain (repeatable) as the\n"
     "default of each domain D, and prints what each replaced. The replaced\n"
     "defaults are kept in the publish history of the server and port, under\n"
     "$XDG_STATE_HOME/pelter (else ~/.local/state/pelter), for rollback.\n"},
    {CommandName::Rollback, "rollback", "[--domain D]...", 0, 0, FolderUse::None,
     "put back what the last publish replaced",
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
     "status 2 after the other files have been written.\n"},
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
     "could not be compared, 1 when the check could not be made at all.\n"},
    {CommandName::Targets, "targets", "", 0, 0, FolderUse::None, "list the targets of the targets file",
     "Prints one line per target of the targets file: its name, server, port,\n"
     "user, TLS, skin and folder, tab-separated (\"-\" where the target leaves it\n"
     "out); with --json one object holding the first file's name, the targets,\n"
     "and the names of every file read.\n"},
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
     "deploys what changed meanwhile. Ctrl-C ends the watch (exit status 0).\n"},
}};

// A command's help shows its own options; the rest are the program's.
constexpr std::string_view GLOBAL_OPTIONS_POINTER =
    "Global options (--server, --port, --tls, --user, --target, --config,\n"
    "--password-file, --json, --quiet and more): pelter help.\n";

// Where each setting comes from, after the program's options.
constexpr std::string_view SETTINGS_ORIGIN =
    "Each setting comes from its option, else from the target, else from the\n"
    "environment (QVS_SERVER, QVS_PORT, QVS_USER), else from the built-in default.\n"
    "The password comes from --password-file, else from the target's password-file\n"
    "or password-env, else from QVS_PASSWORD, else from a prompt on the terminal;\n"
    "never from the command line. A target that names its user or a password\n"
    "source takes neither QVS_USER nor QVS_PASSWORD. A variable left aside for the\n"
    "target's value is told on standard error (\"note: QVS_PORT is ignored: ...\").\n"
    "Options may come before or after the command; after \"--\" every word is an\n"
    "operand (for names that begin with \"-\").\n";

// Closes both the program's help and a command's help, so the statuses are worded for the commands
// together.
constexpr std::string_view EXIT_STATUSES =
    "Exit status: 0 success, 1 failure, 2 deploy or pull completed with errors,\n"
    "verify or publish --verify found a difference, or deploy --delete would\n"
    "remove more than its limit, 64 usage error.\n";

// The result of the search is used without a test for the end, so each CommandName needs a row in
// COMMANDS. The reference is into the static table and stays valid for the whole run.
const CommandInfo& info_of(CommandName command) { return *std::ranges::find(COMMANDS, command, &CommandInfo::name); }

// The command as these arguments use it: publish --verify also takes the
// folder it compares the skin with, as verify does (a target may give both).
CommandInfo info_for(CommandName command, const Arguments& args) {
    // A copy, because the changes below must not reach the shared table.
    CommandInfo info = info_of(command);
    // With --verify, publish needs two operands in place of one, and a target may stand in for
    // both. The checks of the operands therefore have to ask info_for; the bare row would refuse
    // the folder as one operand too many. Since this reads args.verify, the answer is final only
    // when all words have been read.
    if (command == CommandName::Publish && args.verify) {
        info.operands = "SKIN DIR [--domain D]...";
        info.operand_count = 2;
        info.target_operands = 2;
        info.folder = FolderUse::Read;
    }
    return info;
}

// [SECTION] The options

// A set of commands, one bit each.
using CommandSet = std::uint32_t;

// The enumerator's value is the bit's position, so the values must stay below 32, the width of
// CommandSet. The enumerator with value 3, for instance, gives 1 << 3 = 8.
constexpr CommandSet bit(CommandName command) { return CommandSet{1} << static_cast<unsigned>(command); }

// Joins the bits with "or", so the order of the names does not matter and a repeated name changes
// nothing. An empty list gives 0, which OptionSpec::told uses for "not set".
constexpr CommandSet only(std::initializer_list<CommandName> commands) {
    CommandSet set = 0;
    for (CommandName command : commands) set |= bit(command);
    return set;
}

// Built from the table and not written out, so a new row joins the options marked EVERY_COMMAND,
// and those marked all_but, without a change to them.
constexpr CommandSet EVERY_COMMAND = [] {
    CommandSet set = 0;
    for (const CommandInfo& info : COMMANDS) set |= bit(info.name);
    return set;
}();

// The mask with EVERY_COMMAND is needed because ~ also sets the bits no command uses.
// ~only({Targets}) has 31 bits set; masked, it has the 14 of the other commands, which is the
// number refusal counts.
constexpr CommandSet all_but(std::initializer_list<CommandName> commands) { return EVERY_COMMAND & ~only(commands); }

// Where an option's help shows: in the program's, or in a command's, among
// its first options or after the text that follows them.
enum class HelpPlace { Program, FirstOptions, LaterOptions };

// One help text and where it shows. An option has two of these, so it can be worded differently
// for two commands, or for the program's help and a command's.
struct OptionHelp {
    // The default suits the options shown in the program's help, which give just their text. It
    // also means that an unused entry looks like a Program entry, and shows_in has to tell it by
    // its empty text.
    HelpPlace place = HelpPlace::Program;
    // Ignored for HelpPlace::Program. It is separate from OptionSpec::commands, so an entry can
    // cover some of the commands that take the option, as the two entries of --verify do.
    CommandSet commands = 0;  // whose help shows it, for a command's place
    // Lines without their indent; "{server}", "{port}", "{max_reply}",
    // "{in_flight}", "{retries}" and "{debounce}" stand for the built-in
    // defaults. Empty: no help.
    std::string_view text = {};
};

// Sets what the option says; the error is the usage error's text.
using OptionSetter = std::expected<void, std::string> (*)(Arguments& args, std::string_view name,
                                                          std::string_view value);

// One row of the option table. find_option looks it up, take_option sets it, the checks test its
// command sets and the help functions print it, so adding an option is mostly a matter of adding a
// row.
struct OptionSpec {
    // Compared whole, dashes included; it is also the name shown in help, refusals and
    // suggestions.
    std::string_view name;   // "--server"
    std::string_view alias;  // "-n", or empty
    // More than a label: take_option reads the next word as a value exactly when this is not
    // empty, so a row that takes a value must have one.
    std::string_view value;  // what the help calls its value ("ADDRESS"); empty for a switch
    // A plain function pointer, so a lambda used here cannot capture; what it needs comes through
    // its parameters. The name passed is the one typed, which may be the alias.
    OptionSetter set;
    // Checked after all words are read and not while an option is taken, because an option may
    // stand before its command.
    CommandSet commands;  // the commands it belongs to
    // The commands the refusal names, when not all of them: the watch takes
    // the deploy's excludes for the deploys it runs.
    CommandSet told = 0;
    // An option of the connection or the account: it cannot serve several
    // targets, each of which names its own.
    bool one_target = false;
    // A target may stand in for operands: the options that name targets,
    // and the one that lists them, are checked before the operands are counted.
    bool before_operands = false;
    // An entry left out has an empty text and is skipped by shows_in.
    std::array<OptionHelp, 2> help = {};
};

// More requests in flight than this gain nothing over a long link and only
// hold more replies at once.
constexpr std::size_t MAX_IN_FLIGHT = 4096;

// Past this many reconnects a server that keeps dropping the connection is
// not coming back within the deploy.
constexpr unsigned MAX_RETRIES = 100;

// A debounce longer than this is no longer "a moment later".
constexpr unsigned MAX_DEBOUNCE_MS = 60'000;

// Decimal digits only, at most `digits` of them, from `least` to `most`.
std::optional<std::size_t> parse_count(std::string_view text, std::size_t digits, std::size_t least, std::size_t most) {
    // The limit on digits comes first and counts leading zeros: with 4 digits allowed, "0005" is 5
    // and "00005" is refused. Callers allow at most 9 digits, so the sum stays at or below
    // 999999999 and cannot overflow even a 32-bit size_t.
    if (text.empty() || text.size() > digits) return std::nullopt;
    std::size_t count = 0;
    for (char c : text) {
        // Signs, blanks and exponents fail here, so "+5", " 5" and "1e3" are refused as a whole
        // and not read up to the odd character.
        if (c < '0' || c > '9') return std::nullopt;
        // Shifts what was read by one decimal place and adds the digit: "407" goes 4, 40, 407.
        count = count * 10 + static_cast<std::size_t>(c - '0');
    }
    // The digit limit alone is too loose: "5000" has the four digits allowed for --in-flight but
    // is above 4096. Both ends of the range are accepted.
    if (count < least || count > most) return std::nullopt;
    return count;
}

// Shared by the options that need a file name. The field is optional, so one that was never given
// stays distinct from one with text.
std::expected<void, std::string> needs_text(std::optional<std::string>& field, std::string_view name,
                                            std::string_view value, std::string_view what) {
    // An empty value can arrive as "--config=" or as an empty quoted word; it gives "--config
    // needs a file name". The field keeps its former value then.
    if (value.empty()) return std::unexpected(fmt::format("{} needs {}", name, what));
    field = std::string(value);
    return {};
}

std::expected<void, std::string> set_port(Arguments& args, std::string_view, std::string_view value) {
    auto port = parse_port(value);
    // Port 0 reaches no server: the targets file refuses it too.
    if (!port || *port == 0) {
        // Chooses between two messages. "70000" and "0" are all digits, so the range is what is
        // wrong; "http", "-1" and an empty value are told that a number is needed.
        const bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos;
        return std::unexpected(
            std::string(digits ? "port must be from 1 to 65535" : "port must be a number from 1 to 65535"));
    }
    args.port = *port;
    return {};
}

// Serves commands that take one domain and commands that take several, so it fills two fields: the
// last domain given, and the list without repeats.
std::expected<void, std::string> set_domain(Arguments& args, std::string_view, std::string_view value) {
    if (value.empty()) return std::unexpected(std::string("domain must not be empty"));
    args.domain = std::string(value);
    // Typing "a", "b", "a" leaves the list as a, b and the single field as "a". Since repeats are
    // dropped, set-default --domain a --domain a still counts as one domain in
    // check_other_options.
    if (std::ranges::find(args.domains, value) == args.domains.end()) args.domains.emplace_back(value);
    return {};
}

std::expected<void, std::string> set_max_reply(Arguments& args, std::string_view name, std::string_view value) {
    const auto bytes = parse_byte_count(value);
    // Zero is refused because a limit of no bytes would admit no message. The comparison with
    // SIZE_MAX matters where size_t is narrower than the parsed count, which a size such as 8G
    // could exceed on a 32-bit platform.
    if (!bytes || *bytes == 0 || *bytes > SIZE_MAX)
        return std::unexpected(fmt::format("{} needs a byte count of at least 1 (suffixes K, M, G)", name));
    args.max_reply = *bytes;
    return {};
}

std::expected<void, std::string> set_max_file_size(Arguments& args, std::string_view name, std::string_view value) {
    const auto bytes = parse_byte_count(value);
    // Text that does not parse and a count of zero get the same message, since it states both the
    // form and the least value.
    if (!bytes || *bytes == 0)
        return std::unexpected(fmt::format("{} needs a byte count of at least 1 (suffixes K, M, G)", name));
    args.max_file_bytes = *bytes;
    return {};
}

std::expected<void, std::string> set_in_flight(Arguments& args, std::string_view name, std::string_view value) {
    // The 4 is the number of digits in MAX_IN_FLIGHT. The two must change together: with a maximum
    // of 10000, a digit limit of 4 would still refuse 10000 itself.
    const auto count = parse_count(value, 4, 1, MAX_IN_FLIGHT);
    if (!count) return std::unexpected(fmt::format("{} needs a number from 1 to {}", name, MAX_IN_FLIGHT));
    args.in_flight = *count;
    return {};
}

std::expected<void, std::string> set_retries(Arguments& args, std::string_view name, std::string_view value) {
    // Zero is a valid answer here, unlike for --in-flight: it asks for no reconnect at all. Three
    // digits are enough for the maximum of 100.
    const auto count = parse_count(value, 3, 0, MAX_RETRIES);
    if (!count) return std::unexpected(fmt::format("{} needs a number from 0 to {}", name, MAX_RETRIES));
    args.retries = static_cast<unsigned>(*count);
    return {};
}

std::expected<void, std::string> set_debounce(Arguments& args, std::string_view name, std::string_view value) {
    // Five digits are enough for 60000. At least 1 ms is required, so a debounce of zero is
    // refused.
    const auto ms = parse_count(value, 5, 1, MAX_DEBOUNCE_MS);
    if (!ms) return std::unexpected(fmt::format("{} needs milliseconds from 1 to {}", name, MAX_DEBOUNCE_MS));
    args.debounce = std::chrono::milliseconds(*ms);
    return {};
}

std::expected<void, std::string> add_target(Arguments& args, std::string_view name, std::string_view value) {
    if (value.empty()) return std::unexpected(fmt::format("{} needs a name", name));
    // Dropping repeats keeps the count honest: --target a --target a is one target, so a command
    // other than deploy accepts it and the rules for several targets do not apply. The order of
    // first mention is kept.
    if (std::ranges::find(args.targets, value) == args.targets.end()) args.targets.emplace_back(value);
    return {};
}

std::expected<void, std::string> add_exclude(Arguments& args, std::string_view name, std::string_view value) {
    if (value.empty()) return std::unexpected(fmt::format("{} needs a pattern", name));
    // Repeats are kept here, unlike for targets and domains. In ignore syntax a later pattern can
    // undo an earlier one, so the same pattern given again after a "!" pattern has an effect of
    // its own.
    args.excludes.emplace_back(value);
    return {};
}

// More removals than this in one deploy is no limit at all.
constexpr std::size_t MAX_DELETE_LIMIT = 999'999'999;

std::expected<void, std::string> set_max_delete(Arguments& args, std::string_view name, std::string_view value) {
    // Nine digits reach exactly MAX_DELETE_LIMIT, so a longer number fails on its length and a
    // number of nine digits always fits.
    const auto count = parse_count(value, 9, 0, MAX_DELETE_LIMIT);
    if (!count) return std::unexpected(fmt::format("{} needs a number from 0 to {}", name, MAX_DELETE_LIMIT));
    args.max_delete = *count;
    return {};
}

// A switch: the field it turns on.
template <bool Arguments::*Field>
std::expected<void, std::string> turn_on(Arguments& args, std::string_view, std::string_view) {
    // The field is a template argument, so turn_on<&Arguments::tls> is an ordinary function that
    // fits OptionSetter without a capture. It can only turn a field on: giving a switch twice is
    // the same as giving it once.
    args.*Field = true;
    return {};
}

using enum CommandName;

// Every option, once. The order is that of the help texts (the program's
// options in the program's help, each command's in its own) and of the
// checks that an option belongs to the command.
const std::array<OptionSpec, 29> OPTIONS{{
    {.name = "--server",
     .alias = {},
     .value = "ADDRESS",
     .set = [](Arguments& a, std::string_view, std::string_view v) -> std::expected<void, std::string> {
         // Stored as typed; this setter has no check of its own and cannot fail.
         a.server = std::string(v);
         return {};
     },
     .commands = EVERY_COMMAND,
     .one_target = true,
     .help = {{{.text = "server address: a host name, IPv4, or IPv6 in\n"
                        "brackets ({server})"}}}},
    {.name = "--port",
     .alias = {},
     .value = "PORT",
     .set = set_port,
     .commands = EVERY_COMMAND,
     .one_target = true,
     .help = {{{.text = "server port ({port})"}}}},
    {.name = "--tls",
     .alias = {},
     .value = {},
     .set = turn_on<&Arguments::tls>,
     .commands = EVERY_COMMAND,
     .one_target = true,
     .help = {{{.text = "connect with TLS; the server's certificate must be\n"
                        "valid for the server's name or address and come\n"
                        "from a CA of the system's certificate store"}}}},
    {.name = "--ca-file",
     .alias = {},
     .value = "FILE",
     .set = [](Arguments& a, std::string_view n,
               std::string_view v) { return needs_text(a.ca_file, n, v, "a file name"); },
     .commands = EVERY_COMMAND,
     .one_target = true,
     .help = {{{.text = "with TLS (implies --tls), trust only the CA\n"
                        "certificates in FILE (PEM) instead"}}}},
    {.name = "--user",
     .alias = {},
     .value = "USER",
     .set = [](Arguments& a, std::string_view, std::string_view v) -> std::expected<void, std::string> {
         a.user = std::string(v);
         return {};
     },
     .commands = EVERY_COMMAND,
     .one_target = true,
     .help = {{{.text = "administrator account (QVS_USER, else the built-in\n"
                        "postmaster account)"}}}},
    {.name = "--domain",
     .alias = {},
     .value = "D",
     .set = set_domain,
     .commands = only({SetDefault, Publish, Rollback}),
     .help = {{{.place = HelpPlace::FirstOptions,
                .commands = only({SetDefault}),
                .text = "set the default of domain D instead of the server's"},
               {.place = HelpPlace::FirstOptions,
                .commands = only({Publish, Rollback}),
                .text = "the default of domain D instead of the server's\n"
                        "(repeatable)"}}}},
    {.name = "--verify",
     .alias = {},
     .value = {},
     .set = turn_on<&Arguments::verify>,
     .commands = only({Deploy, Publish}),
     .help = {{{.place = HelpPlace::FirstOptions,
                .commands = only({Deploy}),
                .text = "after the uploads (and the cache clear), read every\n"
                        "uploaded file back and compare its bytes; a file\n"
                        "that differs is a failed file (\"FAIL NAME: ...\")"},
               {.place = HelpPlace::FirstOptions,
                .commands = only({Publish}),
                .text = "first compare SKIN with the folder DIR (given after\n"
                        "SKIN, or the target's) as verify --strict does; any\n"
                        "difference, server-only files included, refuses the\n"
                        "publish (exit 2) and sets nothing"}}}},
    {.name = "--strict",
     .alias = {},
     .value = {},
     .set = turn_on<&Arguments::strict>,
     .commands = only({Verify}),
     .help = {{{.place = HelpPlace::FirstOptions,
                .commands = only({Verify}),
                .text = "a server-only file fails the check too (exit 2)"}}}},
    {.name = "--changed",
     .alias = {},
     .value = {},
     .set = turn_on<&Arguments::changed>,
     .commands = only({Deploy}),
     .help = {{{.place = HelpPlace::LaterOptions,
                .commands = only({Deploy}),
                .text = "upload only the files that are new or changed since\n"
                        "the record, or whose size on the server differs from\n"
                        "it; a file another client stored with the same size\n"
                        "is missed (deploy without --changed to send all)"}}}},
    {.name = "--delete",
     .alias = {},
     .value = {},
     .set = turn_on<&Arguments::delete_server_only>,
     .commands = only({Deploy, Watch}),
     .help = {{{.place = HelpPlace::LaterOptions,
                .commands = only({Deploy}),
                .text = "once every upload has succeeded, remove the skin's\n"
                        "files that are not in DIR (\"removed: NAME\"); none\n"
                        "that the ignore rules exclude, none after a failed\n"
                        "upload; --dry-run lists them as \"remove\""},
               {.place = HelpPlace::FirstOptions,
                .commands = only({Watch}),
                .text = "remove from the skin what is removed from DIR (the\n"
                        "first deploy removes what DIR lacks, as deploy\n"
                        "--delete does)"}}}},
    {.name = "--max-delete",
     .alias = {},
     .value = "N",
     .set = set_max_delete,
     .commands = only({Deploy}),
     .help = {{{.place = HelpPlace::LaterOptions,
                .commands = only({Deploy}),
                .text = "with --delete, refuse (exit 2, before any change) to\n"
                        "remove more than N files (without it: more than half\n"
                        "of the skin's files)"}}}},
    {.name = "--force",
     .alias = {},
     .value = {},
     .set = turn_on<&Arguments::force>,
     .commands = only({Pull}),
     .help = {{{.place = HelpPlace::FirstOptions,
                .commands = only({Pull}),
                .text = "overwrite local files that differ from the server's\n"
                        "(\"overwritten: NAME\")"}}}},
    {.name = "--dry-run",
     .alias = "-n",
     .value = {},
     .set = turn_on<&Arguments::dry_run>,
     .commands = only({Deploy, Pull}),
     .help = {{{.place = HelpPlace::LaterOptions,
                .commands = only({Deploy}),
                .text = "store nothing: print each file as new, changed,\n"
                        "unchanged, excluded, server-only or skipped (a\n"
                        "link, FIFO or device), with totals"},
               {.place = HelpPlace::FirstOptions,
                .commands = only({Pull}),
                .text = "read the skin's files and compare, but write nothing\n"
                        "(not even DIR): print one line a file, \"write: NAME\"\n"
                        "(new), \"overwrite: NAME\" (differs, with --force),\n"
                        "\"kept: NAME (...)\" (differs) or \"unchanged: NAME\",\n"
                        "then the totals; exit status as the pull would end"}}}},
    {.name = "--debounce",
     .alias = {},
     .value = "MS",
     .set = set_debounce,
     .commands = only({Watch}),
     .help = {{{.place = HelpPlace::FirstOptions,
                .commands = only({Watch}),
                .text = "quiet time before a batch goes ({debounce})"}}}},
    {.name = "--exclude",
     .alias = {},
     .value = "GLOB",
     .set = add_exclude,
     .commands = only({Deploy, Watch}),
     .told = only({Deploy}),
     .help = {{{.place = HelpPlace::LaterOptions,
                .commands = only({Deploy}),
                .text = "leave GLOB home too, in .pelterignore syntax, after\n"
                        "the file's rules (repeatable)"},
               {.place = HelpPlace::FirstOptions,
                .commands = only({Watch}),
                .text = "leave GLOB home too, as for deploy (repeatable)"}}}},
    {.name = "--no-default-excludes",
     .alias = {},
     .value = {},
     .set = turn_on<&Arguments::no_default_excludes>,
     .commands = only({Deploy, Watch}),
     .told = only({Deploy}),
     .help =
         {{{.place = HelpPlace::LaterOptions, .commands = only({Deploy}), .text = "do not apply the built-in list"},
           {.place = HelpPlace::FirstOptions, .commands = only({Watch}), .text = "do not apply the built-in list"}}}},
    {.name = "--max-file-size",
     .alias = {},
     .value = "BYTES",
     .set = set_max_file_size,
     .commands = only({Deploy, Watch}),
     .told = only({Deploy}),
     .help = {{{.place = HelpPlace::LaterOptions,
                .commands = only({Deploy, Watch}),
                .text = "largest local file sent ({max_file_size}; suffixes K, M, G);\n"
                        "a bigger one fails on its own"}}}},
    {.name = "--target",
     .alias = {},
     .value = "NAME",
     .set = add_target,
     .commands = all_but({Targets}),
     .before_operands = true,
     .help = {{{.text = "take server, port, user, password source, TLS, skin\n"
                        "and folder from the target NAME of the targets\n"
                        "files; the skin and folder operands may be left out"},
               {.place = HelpPlace::LaterOptions,
                .commands = only({Deploy}),
                .text = "deploy to the target NAME; repeat it to deploy to\n"
                        "several at once"}}}},
    {.name = "--all-targets",
     .alias = {},
     .value = {},
     .set = turn_on<&Arguments::all_targets>,
     .commands = only({Deploy}),
     .before_operands = true,
     .help = {{{.place = HelpPlace::LaterOptions,
                .commands = only({Deploy}),
                .text = "deploy to every target of the targets file at once"}}}},
    {.name = "--retries",
     .alias = {},
     .value = "N",
     .set = set_retries,
     .commands = only({Deploy, Pull, Verify}),
     .help = {{{.place = HelpPlace::LaterOptions,
                .commands = only({Deploy}),
                .text = "when the connection breaks or times out, connect and\n"
                        "log in again up to N times in all ({retries}; waiting 0.5 s,\n"
                        "then 1 s, 2 s ...) and go on with the files not yet\n"
                        "confirmed; a file the server refused is not retried"},
               {.place = HelpPlace::LaterOptions,
                .commands = only({Pull, Verify}),
                .text = "when the connection breaks or times out, connect and\n"
                        "log in again up to N times in all ({retries}; waiting 0.5 s,\n"
                        "then 1 s, 2 s ...) and read again the files not yet\n"
                        "answered"}}}},
    {.name = "--names",
     .alias = {},
     .value = {},
     .set = turn_on<&Arguments::names>,
     .commands = only({Targets}),
     .before_operands = true,
     .help = {{{.place = HelpPlace::FirstOptions,
                .commands = only({Targets}),
                .text = "only the names, one a line (for shell completion)"}}}},
    {.name = "--config",
     .alias = {},
     .value = "FILE",
     .set = [](Arguments& a, std::string_view n,
               std::string_view v) { return needs_text(a.config, n, v, "a file name"); },
     .commands = EVERY_COMMAND,
     .help = {{{.text = "the targets file, and no other (else both\n"
                        "pelter.toml in the current folder and\n"
                        "$XDG_CONFIG_HOME/pelter/targets.toml, whichever are\n"
                        "there, XDG_CONFIG_HOME defaulting to ~/.config; a\n"
                        "target named in both is an error)"}}}},
    {.name = "--password-file",
     .alias = {},
     .value = "FILE",
     .set = [](Arguments& a, std::string_view n,
               std::string_view v) { return needs_text(a.password_file, n, v, "a file name"); },
     .commands = EVERY_COMMAND,
     .one_target = true,
     .help = {{{.text = "read the password from the first line of FILE\n"
                        "(\"-\" for standard input)"}}}},
    {.name = "--max-reply",
     .alias = {},
     .value = "BYTES",
     .set = set_max_reply,
     .commands = EVERY_COMMAND,
     .help = {{{.text = "largest message taken from the server ({max_reply}; suffixes\n"
                        "K, M, G); a bigger one ends the run with an error"}}}},
    {.name = "--in-flight",
     .alias = {},
     .value = "N",
     .set = set_in_flight,
     .commands = EVERY_COMMAND,
     .help = {{{.text = "requests a deploy or pull keeps in flight at once\n"
                        "({in_flight}; 1 waits for each reply before the next request)"}}}},
    {.name = "--json",
     .alias = {},
     .value = {},
     .set = turn_on<&Arguments::json>,
     .commands = EVERY_COMMAND,
     .help = {{{.text = "print results as JSON"}}}},
    {.name = "--quiet",
     .alias = "-q",
     .value = {},
     .set = turn_on<&Arguments::quiet>,
     .commands = EVERY_COMMAND,
     .help = {{{.text = "print no progress or log lines, only errors"}}}},
    {.name = "--help",
     .alias = "-h",
     .value = {},
     .set = turn_on<&Arguments::help>,
     .commands = EVERY_COMMAND,
     .help = {{{.text = "show help (for a command: pelter COMMAND --help)"}}}},
    {.name = "--version",
     .alias = "-V",
     .value = {},
     .set = turn_on<&Arguments::version>,
     .commands = EVERY_COMMAND,
     .help = {{{.text = "show the version"}}}},
}};

// "1G": the largest unit that gives a whole number.
std::string byte_count_text(std::uint64_t bytes) {
    // Ordered from largest to smallest, so the first unit that divides the count is also the
    // largest that does.
    constexpr std::array<std::pair<std::uint64_t, std::string_view>, 3> UNITS{
        {{std::uint64_t{1} << 30, "G"}, {std::uint64_t{1} << 20, "M"}, {std::uint64_t{1} << 10, "K"}}};
    // 1073741824 gives "1G". 1572864 is one and a half M, so it falls through to K and gives
    // "1536K". The test bytes >= size is needed for zero, which every unit divides and which would
    // otherwise read "0G".
    for (const auto& [size, suffix] : UNITS)
        if (bytes >= size && bytes % size == 0) return fmt::format("{}{}", bytes / size, suffix);
    // Reached by zero and by counts that are not a whole number of K, such as 1500.
    return std::to_string(bytes);
}

// Puts the built-in defaults into an option's text, so the help follows the constants when they
// change.
std::string help_text(std::string_view text) {
    // The text is a format known only at run time, so the compiler does not check it: a
    // placeholder not listed here, or a lone brace in an option's text, makes fmt throw when the
    // help is printed. Placeholders a text does not use do no harm.
    return fmt::format(fmt::runtime(text), fmt::arg("server", DEFAULT_SERVER), fmt::arg("port", DEFAULT_PORT),
                       fmt::arg("max_reply", byte_count_text(DEFAULT_MAX_REPLY)),
                       fmt::arg("max_file_size", byte_count_text(MAX_LOCAL_FILE_BYTES)),
                       fmt::arg("in_flight", DEFAULT_IN_FLIGHT), fmt::arg("retries", DEFAULT_RETRIES),
                       fmt::arg("debounce", DEFAULT_DEBOUNCE.count()));
}

// "  --server ADDRESS       server address: ...", the text's further lines
// under its first.
std::string option_lines(const OptionSpec& option, std::string_view text) {
    // The option's value name joins its own name in the left column; a switch shows its name
    // alone.
    const std::string left = option.value.empty() ? std::string(option.name)
                                                  : fmt::format("{} {}", option.name, option.value);
    // Two blanks, 21 columns and two blanks put the text at column 25. "--no-default-excludes" and
    // "--max-file-size BYTES" fill the 21 exactly; a longer one would not be cut but would push
    // its first line to the right.
    std::string lines = fmt::format("  {:<21}  ", left);
    const std::string filled = help_text(text);
    // The placeholders are filled before the lines are split, so a line break in a filled value
    // would be indented too.
    for (char c : filled) {
        lines += c;
        // 25 is the width of the left part above and has to change with it.
        if (c == '\n') lines += std::string(25, ' ');
    }
    return lines + "\n";
}

// Decides for one help entry whether the help being written should contain it.
bool shows_in(const OptionHelp& help, HelpPlace place, std::optional<CommandName> command) {
    // The test for empty text is what hides unused entries. They have the default place Program,
    // so without it an option with one text would appear a second time in the program's help with
    // nothing beside its name.
    if (help.text.empty() || help.place != place) return false;
    // The program's help needs no command. For the other places a missing command shows nothing,
    // and the bit test is not reached, so the empty optional is never read.
    return place == HelpPlace::Program || (command && (help.commands & bit(*command)) != 0);
}

// Calls `each(option, text)` for the options a help place shows, in the table's order.
template <class Each>
void for_each_shown(HelpPlace place, std::optional<CommandName> command, Each each) {
    // The outer loop runs over options and not over entries, which is why the table's order is the
    // order of the help.
    for (const OptionSpec& option : OPTIONS)
        for (const OptionHelp& help : option.help)
            if (shows_in(help, place, command)) each(option, help.text);
}

// Returns an empty string when nothing matches, as for create, which has no options of its own;
// command_help uses that to leave out the blank line too.
std::string options_shown(HelpPlace place, std::optional<CommandName> command) {
    std::string text;
    for_each_shown(place, command,
                   [&](const OptionSpec& option, std::string_view help) { text += option_lines(option, help); });
    return text;
}

// Every option the help texts explain, in the order they show there: the
// names a mistyped option is held against.
const std::vector<std::string_view>& known_options() {
    // Built on the first call and kept, since the tables never change. The names are views of the
    // table's literals, so they outlive the callers.
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> found;
        const auto add = [&](const OptionSpec& option, std::string_view) {
            // An option can turn up several times: --verify shows for deploy and again for
            // publish. The first place it shows fixes its position, and aliases are not added.
            if (std::ranges::find(found, option.name) == found.end()) found.push_back(option.name);
        };
        // The program's options go first, then the commands in table order with each one's first
        // and later options, as the help prints them.
        for_each_shown(HelpPlace::Program, std::nullopt, add);
        for (const CommandInfo& info : COMMANDS) {
            for_each_shown(HelpPlace::FirstOptions, info.name, add);
            for_each_shown(HelpPlace::LaterOptions, info.name, add);
        }
        return found;
    }();
    return names;
}

const OptionSpec* find_option(std::string_view name) {
    // The whole name must match, so abbreviations and joined switches such as "-nq" are unknown.
    // Testing the alias for emptiness keeps an empty name from matching the first option that has
    // none.
    for (const OptionSpec& option : OPTIONS)
        if (name == option.name || (!option.alias.empty() && name == option.alias)) return &option;
    return nullptr;
}

// "deploy", "deploy and pull", "set-default, publish and rollback".
std::string command_list(CommandSet set) {
    std::vector<std::string_view> words;
    // The words follow the order of COMMANDS whatever the order in which the set was written, so
    // the same set always reads the same.
    for (const CommandInfo& info : COMMANDS)
        if ((set & bit(info.name)) != 0) words.push_back(info.word);
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // For three words, the one at index 1 gets ", " before it and the one at index 2, being
        // the last, gets " and ". A single word gets neither, and an empty set gives an empty
        // text.
        if (i > 0) text += i + 1 == words.size() ? " and " : ", ";
        text += words[i];
    }
    return text;
}

// "--force belongs to pull"; for an option most commands take, the few it
// does not: "--target does not belong to targets".
std::string refusal(const OptionSpec& option) {
    // --exclude belongs to deploy and watch but has told set to deploy, so its refusal names
    // deploy alone. This changes the message and not which commands accept the option.
    const CommandSet told = option.told != 0 ? option.told : option.commands;
    const auto taken = static_cast<std::size_t>(std::popcount(told));
    // Names the shorter side. With 15 commands the turn is at 8: --target is taken by 14, and 28 >
    // 15, so the one exception is named; --retries is taken by 3, and 6 is not above 15, so the
    // three are named.
    if (taken * 2 > COMMANDS.size())
        return fmt::format("{} does not belong to {}", option.name, command_list(EVERY_COMMAND & ~told));
    return fmt::format("{} belongs to {}", option.name, command_list(told));
}

// [SECTION] Reading the words

struct Parser {
    // The result being built. It holds the values but not which options set them, and the checks
    // need that too.
    Arguments args;
    // Pointers into OPTIONS, compared by address; the table is static, so they stay valid.
    std::vector<const OptionSpec*> given;  // in the table's order, once each
};

// Records an option once however often it is typed. The checks rely on this list and not on the
// values, since a value equal to the default would not show that the option was given.
void note_given(Parser& parser, const OptionSpec& option) {
    if (std::ranges::find(parser.given, &option) == parser.given.end()) parser.given.push_back(&option);
}

std::string unknown_command(std::string_view word) {
    std::vector<std::string_view> words;
    for (const CommandInfo& info : COMMANDS) words.push_back(info.word);
    // "help" has no row in COMMANDS because parse_arguments handles it itself, so it is added by
    // hand to be offered for a slip such as "hlep".
    words.push_back("help");
    return fmt::format("unknown command '{}'{}", word, did_you_mean(word, words));
}

// "missing operand DIR": the placeholder of operand `index` in the synopsis.
std::string missing_operand(const CommandInfo& info, std::size_t index) {
    // Counts the required placeholders passed so far. For "SKIN DIR [--domain D]..." index 0 is
    // SKIN and index 1 is DIR.
    std::size_t at = 0;
    std::string_view operands = info.operands;
    while (!operands.empty()) {
        const std::size_t blank = operands.find(' ');
        const std::string_view word = operands.substr(0, blank);
        // The count goes up only for words that pass both earlier tests, because && stops before
        // at++ otherwise. Words in a bracket after its first one are not all recognised, so the
        // required operands have to come first in the synopsis.
        if (!word.starts_with('[') && !word.starts_with('-') && at++ == index)
            return fmt::format("missing operand {}", word);
        // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would remove nothing and
        // the last word would be read for ever.
        if (blank == std::string_view::npos) break;
        operands.remove_prefix(blank + 1);
    }
    return "missing operand";
}

// Takes one option and, where needed, its value. The index is a reference, so when the value is
// the next word the caller's loop moves past it. Errors carry the command known so far, which is
// none when the option stands before the command.
std::expected<void, UsageError> take_option(Parser& parser, std::string_view word,
                                            std::span<const std::string_view> words, std::size_t& i) {
    Arguments& args = parser.args;
    std::string_view name = word;
    std::optional<std::string_view> inline_value;
    // The first "=" splits the word, so "--exclude=a=b" has the value "a=b". "--server=" has an
    // empty value, which is not the same as having none: the next word is not taken.
    if (auto eq = word.find('='); eq != std::string_view::npos) {
        name = word.substr(0, eq);
        inline_value = word.substr(eq + 1);
    }
    // Tested before the lookup, so it gets its own explanation and not "unknown option". The
    // message repeats only fixed text, so a password typed as --password=... is not printed back.
    if (name == "--password") {
        return std::unexpected(
            UsageError{"--password is not accepted: a password on the command line can be read by other "
                       "users; use QVS_PASSWORD, --password-file FILE or the prompt",
                       args.command});
    }
    const OptionSpec* option = find_option(name);
    // A value given to a name that takes none, known or not, is told as such.
    if ((option == nullptr || option->value.empty()) && inline_value)
        return std::unexpected(UsageError{fmt::format("{} takes no value", name), args.command});
    // An inline value has already been refused for an unknown name, so here the word and the name
    // are the same text.
    if (option == nullptr) {
        return std::unexpected(
            UsageError{fmt::format("unknown option {}{}", word, did_you_mean(name, known_options())), args.command});
    }
    std::string_view value;
    // A switch skips this block and passes an empty value to its setter, which ignores it.
    if (!option->value.empty()) {
        if (inline_value) {
            value = *inline_value;
        } else if (i + 1 < words.size()) {
            // The next word is taken whatever it looks like, so a pattern or name that begins with
            // "-" needs no quoting. It also means that "--server --tls" sets the server to "--tls"
            // and not the switch.
            value = words[++i];
        } else {
            return std::unexpected(UsageError{fmt::format("{} needs a value", name), args.command});
        }
    }
    // The setter knows just the text of its complaint; the command is added here. Since this fails
    // before note_given, an option is recorded only when its value was accepted.
    if (auto set = option->set(args, name, value); !set) return std::unexpected(UsageError{set.error(), args.command});
    note_given(parser, *option);
    return {};
}

// A lone "-" is not an option but an operand. "--" does pass this test, so parse_arguments has to
// look for it first.
bool is_option(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

// [SECTION] The checks

bool was_given(const Parser& parser, const OptionSpec& option) {
    // True for an option given under its name or its alias, since both lead to the same row of the
    // table.
    return std::ranges::find(parser.given, &option) != parser.given.end();
}

// The first option given that does not belong to the command, among those
// checked before or after the operands.
std::optional<std::string> foreign_option(const Parser& parser, bool before_operands) {
    // Walks the table and not the list of given options, so of two misplaced options the one
    // higher in OPTIONS is reported, whatever the order they were typed in.
    for (const OptionSpec& option : OPTIONS) {
        if (option.before_operands != before_operands || !was_given(parser, option)) continue;
        // Reads the command without a test, so a command must have been found. Options marked
        // EVERY_COMMAND can never fail here.
        if ((option.commands & bit(*parser.args.command)) == 0) return refusal(option);
    }
    return std::nullopt;
}

// Runs before the operands are counted, because a target decides how many operands are needed. A
// misplaced --target is thus reported as such and not as a missing operand.
std::expected<void, UsageError> check_target_options(const Parser& parser) {
    const Arguments& args = parser.args;
    const auto refused = [&](std::string message) {
        return std::unexpected(UsageError{std::move(message), args.command});
    };
    if (auto foreign = foreign_option(parser, true)) return refused(std::move(*foreign));
    // Reached only by deploy, since --all-targets given to another command was refused just above.
    if (args.all_targets && !args.targets.empty()) return refused("give --target or --all-targets, not both");
    if (args.targets.size() > 1 && args.command != Deploy) return refused("only deploy takes more than one --target");
    // Each of several targets names its own server and account: an option
    // typed once cannot mean all of them.
    if (args.targets.size() > 1 || args.all_targets) {
        // Looks at what was typed and not at the values. With a single --target these options are
        // allowed and this loop is not reached; with --all-targets they are refused even if the
        // file should name just one target.
        for (const OptionSpec& option : OPTIONS) {
            if (option.one_target && was_given(parser, option))
                return refused(fmt::format("{} cannot serve several targets: each names its own in the targets file",
                                           option.name));
        }
    }
    return {};
}

// Runs after the count of operands: "create --changed" is told first that SKIN is missing, and
// "create x --changed" that --changed belongs to deploy.
std::expected<void, UsageError> check_other_options(const Parser& parser) {
    const Arguments& args = parser.args;
    if (auto foreign = foreign_option(parser, false))
        return std::unexpected(UsageError{std::move(*foreign), args.command});
    // set-default accepts a repeated --domain while it is the same one, as the list holds no
    // repeats.
    if (args.command == SetDefault && args.domains.size() > 1)
        return std::unexpected(UsageError{"set-default takes one --domain", args.command});
    // Whether the command takes --max-delete at all was settled above, so this concerns deploy
    // alone.
    if (args.max_delete && !args.delete_server_only)
        return std::unexpected(UsageError{"--max-delete limits --delete: give both", args.command});
    return {};
}

// How many operands the command has, and whether they are there.
std::expected<void, UsageError> count_operands(Arguments& args) {
    // Uses info_for so that publish --verify is counted with its folder.
    const CommandInfo info = info_for(*args.command, args);
    // A target may name the skin (and the folder): then they may be left out.
    const bool has_target = !args.targets.empty() || args.all_targets;
    // A target fills in for all the operands it may replace or for none. "deploy --target t" has 0
    // operands, and 0 == 2 - 2, so the target supplies both; "cat --target t FILE" has 1 == 2 - 1,
    // so it supplies the skin. "deploy --target t x" matches neither and is told that DIR is
    // missing. Commands without such operands keep the flag false through the test for more than
    // 0.
    args.operands_from_target = has_target && info.target_operands > 0 &&
                                args.operands.size() == info.operand_count - info.target_operands;
    // When the target fills in, the operands given and those left out add up to exactly
    // operand_count, so both errors below arise only with left_out at 0.
    const std::size_t left_out = args.operands_from_target ? info.target_operands : 0;
    // The sum is the index of the first operand that is missing: "verify x" has 1, which names
    // DIR.
    if (args.operands.size() + left_out < info.operand_count) {
        return std::unexpected(UsageError{missing_operand(info, args.operands.size() + left_out), args.command});
    }
    if (args.operands.size() + left_out > info.operand_count) {
        // The first operand too many is shown: for "deploy a b c" that is index 2, "c". The index
        // is in range because there are more operands than the command has.
        return std::unexpected(UsageError{
            fmt::format("unexpected operand '{}'", args.operands[info.operand_count - left_out]), args.command});
    }
    return {};
}

// The operands' values.
std::expected<void, UsageError> check_operands(Arguments& args) {
    // Relies on count_operands having run: it set operands_from_target and made sure that the
    // operands read below exist.
    const CommandInfo info = info_for(*args.command, args);
    const std::size_t left_out = args.operands_from_target ? info.target_operands : 0;
    // The operands given are the last ones of the synopsis.
    if (info.operand_count > 0 && left_out == 0) {
        // A reference, so that trimming changes the stored operand. Index 0 is the skin only when
        // no operand was left to the target, which the condition above ensures.
        std::string& skin = args.operands[0];
        // set-default takes the skin as the window does: without surrounding white space.
        if (args.command == SetDefault) skin = std::string(trim(skin));
        // Comes after the trimming, so a set-default skin of blanks only is refused as empty.
        if (skin.empty()) return std::unexpected(UsageError{"skin name is required", args.command});
    }
    // The second operand of the synopsis moves forward when the first is left out. For "deploy s
    // d" it is at index 1; for "cat --target t FILE" it is at index 0. With both left out there is
    // none to look at, and left_out < 2 keeps 1 - left_out from wrapping below zero.
    if (info.operand_count > 1 && left_out < 2 && args.operands[1 - left_out].empty()) {
        std::string_view what = args.command == Cat ? "file name" : "folder";
        return std::unexpected(UsageError{fmt::format("{} is required", what), args.command});
    }
    return {};
}

}  // namespace

// The view is of a literal in the table, so the caller may keep it.
std::string_view command_word(CommandName command) { return info_of(command).word; }

// The count without regard to options: 1 for publish. The overload that takes the arguments gives
// 2 when --verify is set.
std::size_t target_operand_count(CommandName command) { return info_of(command).target_operands; }

FolderUse folder_use(CommandName command) { return info_of(command).folder; }

// For callers that hold the parsed arguments and need the answer for this run, not for the command
// in general.
std::size_t target_operand_count(CommandName command, const Arguments& args) {
    return info_for(command, args).target_operands;
}

// With --verify, publish gives FolderUse::Read here, while the overload without arguments gives
// None.
FolderUse folder_use(CommandName command, const Arguments& args) { return info_for(command, args).folder; }

// An exact match or nothing. "help" gives nothing, as it has no row.
std::optional<CommandName> find_command(std::string_view word) {
    auto it = std::ranges::find(COMMANDS, word, &CommandInfo::word);
    if (it == COMMANDS.end()) return std::nullopt;
    return it->name;
}

// Reads all the words first and judges combinations afterwards, so options and operands may come
// in any order. It returns the first error found: one in a single word comes before one in how the
// words fit together.
std::expected<Arguments, UsageError> parse_arguments(std::span<const std::string_view> words) {
    Parser parser;
    Arguments& args = parser.args;
    // Set once by "--" and never cleared. A second "--" falls through to the later branches and is
    // a command or an operand like any other word.
    bool options_ended = false;
    // Separate from args.help, which --help sets too. After the word "help" one command may follow
    // and nothing more; after --help the usual operands are still read.
    bool asks_help = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string_view word = words[i];
        // Has to come before the test for an option, which "--" would pass.
        if (!options_ended && word == "--") {
            options_ended = true;
        } else if (!options_ended && is_option(word)) {
            // May move i on by one when the option's value is the next word.
            if (auto taken = take_option(parser, word, words, i); !taken) return std::unexpected(taken.error());
        } else if (!args.command && !asks_help && word == "help") {
            // Holds only while no command is known, so in "create help" the word is an operand and
            // names a skin.
            asks_help = true;  // pelter help [COMMAND]
            args.help = true;
        } else if (!args.command) {
            args.command = find_command(word);
            if (!args.command) {
                // The result has help set and no command. This needs --help before the unknown
                // word: in "whatever --help" the word is reached first and is an error.
                if (args.help && !asks_help) return args;  // "pelter --help whatever" still helps
                return std::unexpected(UsageError{unknown_command(word), std::nullopt});
            }
        } else if (asks_help) {
            // The command has been found and help is being asked about it, so a further word has
            // no meaning: "help deploy x" fails here.
            return std::unexpected(UsageError{fmt::format("help takes one command, not '{}'", word), std::nullopt});
        } else {
            // Kept in the order typed; the number and the values are checked later, when the
            // options are known.
            args.operands.emplace_back(word);
        }
    }
    // Comes before the checks, so "deploy --help" needs no operands and "--version" no command. An
    // unknown option anywhere in the line has failed in the loop already, even beside --help.
    if (args.help || args.version) return args;
    // The checks below read args.command without a test and rest on this line.
    if (!args.command) return std::unexpected(UsageError{"no command given", std::nullopt});
    // In this order: which targets, how many operands, the other options, the operands' values.
    if (auto checked = check_target_options(parser); !checked) return std::unexpected(checked.error());
    // Has to follow check_target_options, so that the targets it relies on are known to fit, and
    // to precede check_operands, which indexes the operands it has counted.
    if (auto checked = count_operands(args); !checked) return std::unexpected(checked.error());
    if (auto checked = check_other_options(parser); !checked) return std::unexpected(checked.error());
    if (auto checked = check_operands(args); !checked) return std::unexpected(checked.error());
    return args;
}

// Uses the bare row, so publish shows its general synopsis with the folder in brackets.
std::string usage_line(std::optional<CommandName> command) {
    if (!command) return "usage: pelter [OPTIONS] COMMAND [ARGUMENTS]\n";
    const CommandInfo& info = info_of(*command);
    // Handled apart so that a command without operands does not end its line with a blank.
    if (info.operands.empty()) return fmt::format("usage: pelter [OPTIONS] {}\n", info.word);
    return fmt::format("usage: pelter [OPTIONS] {} {}\n", info.word, info.operands);
}

std::string program_help() {
    std::string text = usage_line(std::nullopt);
    text += "\nDeploys and inspects the skins of a QVS server.\n\nCommands:\n";
    for (const CommandInfo& info : COMMANDS) {
        // A command without operands leaves a blank after its word, which the padding below
        // absorbs.
        std::string left = fmt::format("{} {}", info.word, info.operands);
        // 30 is a least width: the synopsis of publish is longer, so its summary follows after a
        // single blank and out of line with the others.
        text += fmt::format("  {:<30} {}\n", left, info.summary);
    }
    // Written by hand because "help" has no row in COMMANDS.
    text += fmt::format("  {:<30} {}\n", "help [COMMAND]", "show this help, or a command's");
    text += "\nOptions:\n";
    text += options_shown(HelpPlace::Program, std::nullopt);
    text += "\n";
    text += SETTINGS_ORIGIN;
    text += "\n";
    text += EXIT_STATUSES;
    return text;
}

// Puts the parts together in a fixed order: usage, summary, details, first options, the text after
// them, later options, then the two closing texts. A part that is empty brings no blank line with
// it.
std::string command_help(CommandName command) {
    const CommandInfo& info = info_of(command);
    std::string text = usage_line(command);
    // A copy, because its first letter is changed and the table's text is constant.
    std::string summary(info.summary);
    // Shifts a letter from the lower-case to the upper-case range: 'd' is 100, and 100 - 97 + 65 =
    // 68 is 'D'. This holds just for a to z, and front() needs a summary that is not empty.
    summary.front() = static_cast<char>(summary.front() - 'a' + 'A');
    text += fmt::format("\n{}.\n\n{}", summary, info.details);
    if (const std::string first = options_shown(HelpPlace::FirstOptions, command); !first.empty()) text += "\n" + first;
    // Stands between the two groups of options, since that text explains how several targets work
    // before the later options that name them.
    if (!info.after_first_options.empty()) text += fmt::format("\n{}", info.after_first_options);
    // For deploy this is the longer group; for watch it is --max-file-size alone, as its other
    // options are first options.
    if (const std::string later = options_shown(HelpPlace::LaterOptions, command); !later.empty()) text += "\n" + later;
    text += "\n";
    text += GLOBAL_OPTIONS_POINTER;
    text += "\n";
    text += EXIT_STATUSES;
    return text;
}

}  // namespace pelter
