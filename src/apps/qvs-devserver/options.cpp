/*
 * Turns the argument list into a ServerOptions, or into the text of the first error met, and holds
 * the help text. One pass over the arguments handles the plain switches first, then checks an
 * option's name against a table and takes the next argument as its value; limits are range-checked
 * as they are read. Rules that involve several options wait until the pass is over, so the order
 * on the command line does not matter to them. No file is opened and no address, skin or domain
 * name is checked here: such values are stored as given.
 */
#include "apps/qvs-devserver/options.hpp"

#include "pelter/byte_count.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>

namespace pelter::devserver {
namespace {

// Takes a whole decimal number and nothing else. from_chars skips no blanks and, for an unsigned
// type, accepts no sign, so " 5", "+5" and "-5" all fail; it also reports a value over 64 bits as
// an error instead of wrapping.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The comparison of `end` refuses trailing text: for "10s" from_chars succeeds with 10 but
    // stops at the "s", one character short of the end.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The options that take the following argument as their value. parse_options looks here before it
// reads a value, so a new option of this kind needs an entry here as well as a branch there; the
// order of the entries does not matter.
constexpr std::string_view VALUED_OPTIONS[] = {
    "--listen",        "--http",
    "--data",          "--account",
    "--password-file", "--password-env",
    "--accounts",      "--domain",
    "--import-skin",   "--max-message",
    "--idle-timeout",  "--max-connections",
    "--fault",         "--max-login-message",
    "--max-buffered",  "--login-timeout",
    "--http-timeout",  "--tls-cert",
    "--tls-key",       "--max-connections-per-address",
};

}  // namespace

// Raw string literals, so line breaks and the backslashes of the example appear exactly as typed;
// a closing parenthesis directly followed by a double quote would end the literal. The text from
// fault_help stands between the two parts and has to end with a line break, or --help would not
// start its own line. The defaults are written out by hand and repeat the constants and
// initialisers of ServerOptions, so a change there needs one here too.
std::string help_text() {
    return R"(Usage: qvs-devserver --data DIR (--account USER | --accounts FILE) [options]

A development server that speaks the QVS client protocol: skins, their files,
the server-wide and per-domain default skins, and the skin cache.

Its first line on standard output is the bound address, for example
"listening on 127.0.0.1:40123"; with --http the second line is
"http preview on 127.0.0.1:40124". Each request is logged on standard error
as one line (never a password). SIGTERM or SIGINT stops it.

Options:
  --listen ADDR:PORT      Address to listen on (default 127.0.0.1:11024).
                          IPv6 in brackets, e.g. [::1]:11024. Port 0 picks a
                          free port.
  --tls-cert FILE         Speak TLS on the --listen address, with the
  --tls-key FILE          certificate chain (PEM) and key of FILE; both or
                          neither. The handshake must end within the login
                          time-out; a client that speaks plain TCP there is
                          told "TLS required on this port" and closed. A
                          connection over a limit is told why after the
                          handshake.
  --data DIR              Data directory, created when missing: the skins in
                          DIR/skins/<skin>/<file>, the default skins and the
                          domains in DIR/settings.txt. Name parts holding
                          "%", control bytes or a leading "." are stored
                          percent-encoded; an entry put there by hand whose
                          name is not UTF-8 (also once decoded) or not in
                          that spelling is left out, with a log line, and a
                          settings value that is not a valid name stops the
                          start. Files are written beside their place and
                          renamed into it, so that a crash of the server
                          never leaves a half-written file; the temporary
                          files of a killed server are removed at the next
                          start. The directory is locked while the server
                          runs (DIR/qvs-devserver.lock): a second server on it
                          refuses to start, naming the first one's process id.
  --durable               Also flush each file to disk before renaming it,
                          and its folder after, so that no power loss loses
                          or half-writes one either (off by default: it
                          costs disk flushes per stored file).
  --account USER          Accept USER, with the password read from
                          --password-file or from the environment variable
                          named by --password-env.
  --password-file FILE    Password of --account: the first line of FILE.
  --password-env VAR      Environment variable holding the password of
                          --account (default QVS_DEVSERVER_PASSWORD).
  --accounts FILE         Further accounts, one "user:password" a line
                          ("#" starts a comment line).
  --domain NAME           Add a domain (repeatable); domains are kept in the
                          data directory.
  --import-skin NAME=DIR  Copy the files below DIR into skin NAME at start-up
                          (repeatable; existing files of that name are
                          replaced).
  --http ADDR:PORT        Serve GET /<skin>/<file> over HTTP from the skin
                          cache (off by default). A stored file shows there
                          only after the skin's cache is cleared (absent
                          files are remembered up to 4096 names; past that
                          a new file may show before). / lists the skins,
                          /<skin> leads to /<skin>/, and each HTML page
                          reloads itself when its skin's cache is cleared.
  --no-live-reload        Serve the pages as stored, without the script
                          that reloads them.
  --http-timeout SECONDS  Time a preview request has for its head to arrive,
                          and then for its answer to be sent (default 20);
                          a slower client is cut off.
  --chatter               Send unrelated messages before each reply, as busy
                          servers do.
  --max-message BYTES     Largest request accepted (default 512M; suffixes K,
                          M, G). Bigger requests get an error and are skipped.
                          A store is written as it arrives: for it the limit
                          is on the size of its file.
  --max-login-message BYTES
                          Largest request accepted before a login succeeds
                          (default 16K).
  --max-buffered BYTES    Received bytes all connections together may hold
                          before they are handled (default 1G). A request
                          that would need more gets "server busy" and is
                          skipped.
  --idle-timeout SECONDS  Close a connection idle this long (default 300).
                          After a login a request must also arrive whole
                          within this time plus a second for every 16K it
                          brings.
  --login-timeout SECONDS Close a connection that has not logged in this long
                          after it opened (default 10); it counts as a
                          failed login of its address. The failed logins of
                          one client address are answered one after another,
                          each later than the one before (100 ms, doubling up
                          to 5 s), on all its connections together; the
                          third failed login closes the connection.
  --max-connections N     Connections served at once (default 64); further
                          ones are told "too many connections" and closed.
  --max-connections-per-address N
                          Connections one client address may hold at once
                          (default 32; an IPv6 address counts by its /64),
                          from the moment they are accepted, before the
                          handshake and the login too; further ones are told
                          "too many connections from this address" and
                          closed. On the TLS port both refusals are sent
                          after the handshake.
)" + fault_help() +
           R"(  --help                  Show this text.
  --version               Show the version.

Example:
  QVS_DEVSERVER_PASSWORD=secret qvs-devserver --data /tmp/qvs \
      --account admin@example.com --domain example.com \
      --import-skin quorl-blue=samples/skins/quorl-blue --http 127.0.0.1:8080
)";
}

// Works from left to right and stops at the first error. When a single-valued option is repeated
// the last one wins, except for --account, which is refused; --domain, --import-skin and --fault
// add to their lists in the order given.
std::expected<ServerOptions, std::string> parse_options(const std::vector<std::string>& args) {
    ServerOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Returns at once, before the checks after the loop, so that --help works without --data
        // or an account. The caller must therefore look at `help` and `version` before using
        // anything else in the result. Arguments after this one are not read, but a mistake before
        // it is still reported.
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            return options;
        }
        if (arg == "--version") {
            options.version = true;
            return options;
        }
        if (arg == "--chatter") {
            options.chatter = true;
            continue;
        }
        if (arg == "--durable") {
            options.durable = true;
            continue;
        }
        if (arg == "--no-live-reload") {
            options.live_reload = false;
            continue;
        }
        // Catches stray words and single-dash options; -h, the one short form, has been dealt with
        // above.
        if (!arg.starts_with("--")) return std::unexpected("unexpected argument " + arg);
        // Looked up before the value is asked for, so that a misspelt option at the end of the
        // line is called unknown rather than said to lack a value. The whole argument must match:
        // "--data=DIR" is unknown, since a value is always an argument of its own.
        if (std::ranges::find(VALUED_OPTIONS, arg) == std::end(VALUED_OPTIONS))
            return std::unexpected("unknown option " + arg);
        if (i + 1 >= args.size()) return std::unexpected(arg + " needs a value");
        // Moves the index onto the value, and the loop's own step then passes it. The value is
        // taken whatever it looks like: in "--data --help" the directory is "--help" and no help
        // is shown.
        const std::string& value = args[++i];
        if (arg == "--listen") options.listen = value;
        else if (arg == "--http") options.http = value;
        else if (arg == "--data") options.data = value;
        else if (arg == "--tls-cert") options.tls_cert = value;
        else if (arg == "--tls-key") options.tls_key = value;
        else if (arg == "--account") {
            // There is one password source for --account, so a second user could not have a
            // password of its own.
            if (options.account) return std::unexpected("--account given twice; use --accounts for more");
            options.account = value;
        } else if (arg == "--password-file") options.password_file = value;
        else if (arg == "--password-env") options.password_env = value;
        else if (arg == "--accounts") options.accounts_file = value;
        else if (arg == "--domain") options.domains.push_back(value);
        else if (arg == "--import-skin") {
            // Split at the first "=", so the directory may contain more of them while the name
            // cannot: "blue=/srv/a=b" gives the skin "blue" and the directory "/srv/a=b".
            const std::size_t eq = value.find('=');
            // Both sides must be non-empty: "=DIR", "NAME" and "NAME=" are all refused. The npos
            // test also keeps the substr calls below from working with a position that was not
            // found.
            if (eq == 0 || eq == std::string::npos || eq + 1 == value.size())
                return std::unexpected("--import-skin needs NAME=DIR");
            options.import_skins.emplace_back(value.substr(0, eq), value.substr(eq + 1));
        } else if (arg == "--max-message") {
            const auto size = parse_byte_count(value);
            // The bound is inclusive: 1024 is accepted and 1023 refused. The empty result is
            // tested first because it must not be dereferenced.
            if (!size || *size < 1024) return std::unexpected("--max-message needs a size of at least 1K");
            options.max_message_bytes = *size;
        } else if (arg == "--idle-timeout") {
            const auto seconds = parse_number(value);
            // Zero is refused, and 86400 is one day. With this range checked first, the conversion
            // to the signed count of std::chrono::seconds below cannot turn a huge value negative.
            if (!seconds || *seconds < 1 || *seconds > 86400)
                return std::unexpected("--idle-timeout needs 1 to 86400 seconds");
            options.idle_timeout = std::chrono::seconds(*seconds);
        } else if (arg == "--max-login-message") {
            const auto size = parse_byte_count(value);
            if (!size || *size < 1024) return std::unexpected("--max-login-message needs a size of at least 1K");
            options.max_login_message_bytes = *size;
        } else if (arg == "--max-buffered") {
            const auto size = parse_byte_count(value);
            // 1u << 20 is 1048576 bytes, a higher floor than the 1K of the two message limits.
            if (!size || *size < (1u << 20)) return std::unexpected("--max-buffered needs a size of at least 1M");
            options.max_buffered_bytes = *size;
        } else if (arg == "--http-timeout") {
            const auto seconds = parse_number(value);
            // At most an hour, as for --login-timeout, where --idle-timeout may be a whole day.
            if (!seconds || *seconds < 1 || *seconds > 3600)
                return std::unexpected("--http-timeout needs 1 to 3600 seconds");
            options.http_timeout = std::chrono::seconds(*seconds);
        } else if (arg == "--login-timeout") {
            const auto seconds = parse_number(value);
            if (!seconds || *seconds < 1 || *seconds > 3600)
                return std::unexpected("--login-timeout needs 1 to 3600 seconds");
            options.login_timeout = std::chrono::seconds(*seconds);
        } else if (arg == "--max-connections") {
            const auto count = parse_number(value);
            if (!count || *count < 1 || *count > 10000) return std::unexpected("--max-connections needs 1 to 10000");
            // The cast from 64 bits to int loses nothing, since the value is at most 10000 by now.
            options.max_connections = static_cast<int>(*count);
        } else if (arg == "--max-connections-per-address") {
            const auto count = parse_number(value);
            if (!count || *count < 1 || *count > 10000)
                return std::unexpected("--max-connections-per-address needs 1 to 10000");
            options.max_connections_per_address = static_cast<int>(*count);
        } else if (arg == "--fault") {
            // Not const, so that the parsed fault can be moved into the list. The error text of
            // parse_fault is passed on unchanged, without the option's name added here.
            auto fault = parse_fault(value);
            if (!fault) return std::unexpected(fault.error());
            options.faults.push_back(std::move(*fault));
        } else {
            // Reached only by a name that is in VALUED_OPTIONS but has no branch above, so an
            // entry added there alone is reported instead of being silently dropped.
            return std::unexpected("unknown option " + arg);
        }
    }
    // An empty path stands for "not given", so an explicit empty value for --data is refused here
    // as well.
    if (options.data.empty()) return std::unexpected(std::string("--data DIR is required"));
    // Either source is enough, and both may be given together.
    if (!options.account && !options.accounts_file)
        return std::unexpected(std::string("no account: give --account USER or --accounts FILE"));
    // The two differ only when exactly one was given; both or neither pass.
    if (options.tls_cert.has_value() != options.tls_key.has_value())
        return std::unexpected(std::string("--tls-cert and --tls-key go together"));
    // password_file is an optional, so a value means that the option was used. password_env holds
    // a default from the start and gives no such sign, so it has no check of this kind.
    if (options.password_file && !options.account)
        return std::unexpected(std::string("--password-file needs --account"));
    return options;
}

}  // namespace pelter::devserver
