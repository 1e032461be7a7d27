/*
 * Turns job events, outcomes and settings into the English lines a user reads. deploy_event_line
 * and pull_event_line visit the event's variant and give no text for events that get no line,
 * while job_event_line always gives one. The helpers above them hold the wording that deploys and
 * pulls share, so that connecting, failed files and totals read alike in both. Nothing here keeps
 * state: each function builds its text from its arguments alone.
 */
#include "text/event_text.hpp"
#include "pelter/units.hpp"
#include "pelter/utf8.hpp"
#include "text/transfer_rate.hpp"

#include <algorithm>
#include <vector>

namespace pelter {
namespace {

// A quote inside the text stays as it is: it's becomes 'it's'.
std::string single_quoted(std::string_view text) {
    std::string out = "'";
    out.append(text);
    out.push_back('\'');
    return out;
}

std::string error_line(std::string_view message) { return "ERROR: " + std::string(message); }

// "556/1506 files uploaded (N bytes), 0 errors", the size as `size` writes it.
std::string counts_text(const DeployEvent::Done& e, std::string_view size) {
    // The size comes in ready-made, so that the event line and the terminal's closing line share
    // the rest of the wording.
    std::string text = std::to_string(e.uploaded) + "/" + std::to_string(e.total) + " files uploaded (" +
                       std::string(size) + "), " + std::to_string(e.errors) + " errors";
    // Zero errors are still told, but removals only when there were some, so a deploy that removed
    // nothing has no extra part.
    if (e.removed > 0) text += ", " + std::to_string(e.removed) + " removed";
    return text;
}

// Exact and unscaled, unlike size_text, and without a singular: 1 gives "1 bytes".
std::string byte_count(std::uint64_t bytes) { return std::to_string(bytes) + " bytes"; }

// "1/2 files downloaded (7 bytes), 1 errors, 1 kept": the size as `size` writes it.
std::string pull_counts_text(const PullEvent::Done& e, std::string_view size) {
    std::string text = std::to_string(e.written) + "/" + std::to_string(e.total) + " files downloaded (" +
                       std::string(size) + "), " + std::to_string(e.errors) + " errors";
    if (e.kept > 0) text += ", " + std::to_string(e.kept) + " kept";
    return text;
}

// "50/600 files stored (5000 bytes), 7 unconfirmed, 543 not sent, 0 errors;
// cache not cleared": a stopped deploy, each file in one of its counts.
std::string stopped_counts_text(const DeployEvent::Stopped& e) {
    // The example adds up: 50 stored, 7 unconfirmed, 543 not sent and 0 errors make the 600. The
    // words about the cache are fixed and not read from the event.
    return std::to_string(e.counts.uploaded) + "/" + std::to_string(e.counts.total) + " files stored (" +
           std::to_string(e.counts.bytes) + " bytes), " + std::to_string(e.unconfirmed) + " unconfirmed, " +
           std::to_string(e.not_sent) + " not sent, " + std::to_string(e.counts.errors) + " errors; cache not cleared";
}

std::string counted(std::uint64_t count, std::string_view one, std::string_view many) {
    // Only exactly 1 takes the singular, so 0 gives "0 files".
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// "2 files and 1 folder", leaving out a kind of which there were none.
std::string excluded_counts(const DeployEvent::Excluded& e) {
    std::string files = counted(e.files, "file", "files");
    std::string folders = counted(e.folders, "folder", "folders");
    // Tested before the files, so that two zero counts give "0 files" rather than "0 folders".
    if (e.folders == 0) return files;
    if (e.files == 0) return folders;
    return files + " and " + folders;
}

// ".pelterignore, --exclude and the built-in list": the rules that were applied.
std::string exclude_sources_text(const ExcludeSources& sources) {
    std::vector<std::string_view> names;
    if (sources.ignore_file) names.push_back(".pelterignore");
    if (sources.patterns) names.push_back("--exclude");
    if (sources.built_in) names.push_back("the built-in list");
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The separator goes before each name but the first. With three names, i = 1 gives ", " as
        // 2 is not 3, and i = 2 gives " and "; with two names, i = 1 is already the last. No
        // source at all leaves the text empty.
        if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
        text += names[i];
    }
    return text;
}

// "0.5 s", "2 s": a back-off as the log tells it.
std::string seconds_text(std::chrono::milliseconds delay) {
    const auto ms = delay.count();
    std::string text = std::to_string(ms / 1000);
    // Tenths are cut, not rounded: 1250 ms is 1 whole second and 250 / 100 = 2 tenths, so "1.2 s".
    // A delay below 100 ms reads "0 s".
    if (const auto tenths = (ms % 1000) / 100; tenths != 0) text += "." + std::to_string(tenths);
    return text + " s";
}

// Joins several lambdas into one visitor. The using-declaration puts their call operators into one
// overload set, from which std::visit picks by the event's type; without it the call would be
// ambiguous.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Lets Overloaded{...} deduce the lambdas' types, which cannot be written out.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// The lines a pull shares with a deploy: its connect steps and failed files.
constexpr std::string_view CONNECTING_LINE = "Connecting...";
constexpr std::string_view LOGGED_IN_LINE = "Logged in";
constexpr std::string_view RECONNECTED_LINE = "Reconnected";

std::string connecting_line(std::string_view connecting_to) {
    // An empty server text selects the general line, so a caller with no address to show can pass
    // "".
    if (connecting_to.empty()) return std::string(CONNECTING_LINE);
    return "Connecting to " + std::string(connecting_to) + "...";
}

std::string file_failed_line(std::string_view name, std::string_view error) {
    return "FAIL " + std::string(name) + ": " + std::string(error);
}

// "2 server files not in the folder are removed once the uploads succeed".
std::optional<std::string> removal_planned_line(const DeployEvent::RemovalPlanned& e) {
    // With nothing to remove there is no line at all, rather than one that tells of 0 files.
    if (e.files == 0) return std::nullopt;
    // Noun and verb both follow the count: "1 server file not in the folder is", "2 server files
    // not in the folder are".
    return counted(e.files, "server file", "server files") + " not in the folder " + (e.files == 1 ? "is" : "are") +
           " removed once the uploads succeed";
}

std::string removal_done_line(const DeployEvent::RemovalDone& e) {
    // The second number is the removals tried: 3 removed and 2 failed give "Removed 3/5".
    std::string line = "Removed " + std::to_string(e.removed) + "/" + std::to_string(e.removed + e.failed) +
                       " server files not in the folder";
    // The event's flag alone decides this hint; it is not checked against the counts here.
    if (e.maybe_unsupported) line += "; this server may not support removal: it refused every one";
    return line;
}

std::string file_count_line(std::uint64_t files) { return std::to_string(files) + " files"; }

}  // namespace

std::string server_address_text(std::string_view server, std::uint16_t port, bool tls) {
    // An IPv6 address written without its brackets gets them, as in a URL.
    const bool bare_ipv6 = server.find(':') != std::string_view::npos && !server.starts_with('[');
    // Without brackets the port's colon would read as one more of the address. Other texts pass
    // unchanged: "host" with port 21 and TLS gives "host:21 (TLS)".
    std::string text = bare_ipv6 ? "[" + std::string(server) + "]" : std::string(server);
    text += ":" + std::to_string(port);
    if (tls) text += " (TLS)";
    return text;
}

// The skin's name and the server's text come from the caller, as the handlers that need them read
// nothing from their events. An absent result means that the event has no line, so the caller must
// not print an empty one for it.
std::optional<std::string> deploy_event_line(const DeployEvent& event, std::string_view skin_name,
                                             std::string_view connecting_to) {
    using E = DeployEvent;
    // The handlers spell out their return type because std::visit needs the same one from all of
    // them, and a bare nullopt or literal would deduce another. There is no catch-all handler, so
    // an alternative added to the variant does not compile until it gets one here.
    return std::visit(
        Overloaded{
            [&](const E::Connecting&) -> std::optional<std::string> { return connecting_line(connecting_to); },
            [](const E::LoggedIn&) -> std::optional<std::string> { return std::string(LOGGED_IN_LINE); },
            [](const E::ListingSkins&) -> std::optional<std::string> { return "Listing skins..."; },
            [&](const E::CreatingSkin&) -> std::optional<std::string> {
                return "Creating skin " + single_quoted(skin_name) + "...";
            },
            [&](const E::UpdatingSkin&) -> std::optional<std::string> {
                return "Updating skin " + single_quoted(skin_name) + "...";
            },
            [](const E::Uploading&) -> std::optional<std::string> { return std::nullopt; },
            [](const E::Sending&) -> std::optional<std::string> { return std::nullopt; },
            [](const E::Stored&) -> std::optional<std::string> { return std::nullopt; },
            [](const E::FileFailed& e) -> std::optional<std::string> {
                return file_failed_line(e.name, error_text(e.error));
            },
            [](const E::Excluded& e) -> std::optional<std::string> {
                // Tells the amount and the rules behind it, as in "Excluded 2 files and 1 folder
                // (--exclude and the built-in list)".
                return "Excluded " + excluded_counts(e) + " (" + exclude_sources_text(e.sources) + ")";
            },
            [](const E::Skipped& e) -> std::optional<std::string> { return skipped_entry_line(e.entry); },
            [](const E::Reconnecting& e) -> std::optional<std::string> { return reconnecting_line(e); },
            [](const E::Reconnected&) -> std::optional<std::string> { return std::string(RECONNECTED_LINE); },
            [](const E::ClearingCache&) -> std::optional<std::string> { return "Clearing cache..."; },
            [](const E::Done& e) -> std::optional<std::string> {
                return "Done. " + counts_text(e, byte_count(e.bytes));
            },
            [](const E::RemovalPlanned& e) -> std::optional<std::string> { return removal_planned_line(e); },
            [](const E::Removed& e) -> std::optional<std::string> { return "removed: " + e.name; },
            [](const E::RemoveFailed& e) -> std::optional<std::string> {
                // A failed removal has the same "FAIL name: error" form as a failed upload, so
                // only the error's text can tell them apart.
                return file_failed_line(e.name, error_text(e.error));
            },
            [](const E::RemovalDone& e) -> std::optional<std::string> { return removal_done_line(e); },
            [](const E::RemovalHeld& e) -> std::optional<std::string> {
                // Two different counts: the server files left in place, and the failures that held
                // their removal back. With 1 and 2 it reads "Not removing 1 server file not in the
                // folder: 2 files failed".
                return "Not removing " + counted(e.files, "server file", "server files") +
                       " not in the folder: " + counted(e.errors, "file", "files") + " failed";
            },
            [](const E::RemovalRefused&) -> std::optional<std::string> { return std::nullopt; },
            [](const E::Failed& e) -> std::optional<std::string> { return error_line(error_text(e.error)); },
            [](const E::Stopped& e) -> std::optional<std::string> { return "Stopped. " + stopped_counts_text(e); },
        },
        event.value);
}

// Keeps the same contract as deploy_event_line. The connection steps go through the deploy's
// helpers, so the pull's Reconnecting event must be one that reconnecting_line accepts.
std::optional<std::string> pull_event_line(const PullEvent& event, std::string_view skin_name,
                                           std::string_view connecting_to) {
    using E = PullEvent;
    return std::visit(
        Overloaded{
            [&](const E::Connecting&) -> std::optional<std::string> { return connecting_line(connecting_to); },
            [](const E::LoggedIn&) -> std::optional<std::string> { return std::string(LOGGED_IN_LINE); },
            [&](const E::Listing&) -> std::optional<std::string> { return list_files_start_line(skin_name); },
            [](const E::Listed& e) -> std::optional<std::string> { return file_count_line(e.files); },
            [](const E::Reading&) -> std::optional<std::string> { return std::nullopt; },
            [](const E::Written& e) -> std::optional<std::string> {
                // Only a replaced local copy is worth a line: new and equal files are what a pull is for.
                if (e.outcome != PullOutcome::Overwritten) return std::nullopt;
                return pull_outcome_line(e.outcome, e.name);
            },
            [](const E::Kept& e) -> std::optional<std::string> { return pull_outcome_line(PullOutcome::Kept, e.name); },
            [](const E::FileFailed& e) -> std::optional<std::string> {
                return file_failed_line(e.name, error_text(e.error));
            },
            [](const E::Done& e) -> std::optional<std::string> {
                return "Done. " + pull_counts_text(e, byte_count(e.bytes));
            },
            [](const E::Failed& e) -> std::optional<std::string> { return error_line(error_text(e.error)); },
            [](const E::Reconnecting& e) -> std::optional<std::string> { return reconnecting_line(e); },
            [](const E::Reconnected&) -> std::optional<std::string> { return std::string(RECONNECTED_LINE); },
            [](const E::Stopped& e) -> std::optional<std::string> {
                // Worded apart from pull_counts_text: it adds the unanswered and unread files and
                // does not tell how many were kept.
                return "Stopped. " + std::to_string(e.counts.written) + "/" + std::to_string(e.counts.total) +
                       " files downloaded (" + std::to_string(e.counts.bytes) + " bytes), " +
                       std::to_string(e.unanswered) + " unanswered, " + std::to_string(e.not_read) + " not read, " +
                       std::to_string(e.counts.errors) + " errors";
            },
        },
        event.value);
}

std::string terminal_done_line(const DeployEvent::Done& done) {
    // Differs from the event's own line only in the size, which size_text writes here in place of
    // the exact byte count.
    return "Done. " + counts_text(done, size_text(done.bytes));
}

std::string terminal_done_line(const PullEvent::Done& done) {
    return "Done. " + pull_counts_text(done, size_text(done.bytes));
}

std::string pull_outcome_line(PullOutcome outcome, std::string_view name) {
    std::string shown(name);
    switch (outcome) {
        case PullOutcome::Created: return "write: " + shown;
        case PullOutcome::Unchanged: return "unchanged: " + shown;
        case PullOutcome::Overwritten: return "overwritten: " + shown;
        case PullOutcome::Kept: return "kept: " + shown + " (local copy differs; --force to overwrite)";
    }
    // Reached only by a value that matches none of the cases; the bare name is then still shown.
    return shown;
}

std::string pull_dry_run_line(PullOutcome outcome, std::string_view name) {
    // What a pull would do, in the words of its own lines.
    if (outcome == PullOutcome::Overwritten) return "overwrite: " + std::string(name);
    // The other outcomes need no change of wording: "write: ", "unchanged: " and "kept: " suit a
    // dry run as they are.
    return pull_outcome_line(outcome, name);
}

std::string pull_status(const PullEvent::Done& done) {
    // With nothing kept, a pull ends in the deploy's words. Only the error count is handed over,
    // as deploy_status reads no other field.
    if (done.kept == 0) return deploy_status(DeployEvent::Done{.errors = done.errors});
    const std::string kept = std::to_string(done.kept) + " kept";
    // Kept files alone already rule out "success": 2 kept without errors give "completed with 2
    // kept", and with 1 error "completed with 1 errors, 2 kept".
    if (done.errors == 0) return "completed with " + kept;
    return "completed with " + std::to_string(done.errors) + " errors, " + kept;
}

std::string skipped_entry_line(const SkippedEntry& entry) {
    switch (entry.reason) {
        case SkipReason::SymbolicLink: return "skipped (symbolic link): " + entry.name;
        case SkipReason::NotRegular: return "skipped (not a regular file): " + entry.name;
        case SkipReason::Vanished: return "vanished: " + entry.name;
    }
    return entry.name;
}

std::string reconnecting_line(const DeployEvent::Reconnecting& e) {
    // A delay of 500 ms before the second of three tries reads "reconnecting in 0.5 s (try 2 of
    // 3)...".
    return "Connection lost (" + error_text(e.error) + "); reconnecting in " + seconds_text(e.delay) + " (try " +
           std::to_string(e.attempt) + " of " + std::to_string(e.of) + ")...";
}

std::string deploy_status(const DeployEvent::Done& done) {
    // Errors alone decide, so a deploy that uploaded no file is a success too.
    if (done.errors == 0) return "success";
    return "completed with " + std::to_string(done.errors) + " errors";
}

std::string deploy_status(const DeployEvent::Failed& failed) { return "failed: " + error_text(failed.error); }

// The event only selects the overload; its counts stay out of the status.
std::string deploy_status(const DeployEvent::Stopped&) { return "stopped"; }

std::size_t domain_override_count(const DefaultSkins& defaults) {
    // A domain listed without a skin of its own does not count: three domains of which one has a
    // skin give 1.
    return static_cast<std::size_t>(
        std::ranges::count_if(defaults.domains, [](const DomainSkin& d) { return d.skin.has_value(); }));
}

std::string job_event_line(const JobEvent& event) {
    using E = JobEvent;
    // Each handler returns a std::string, so no return type need be spelled out as in the visitors
    // that can give no line.
    return std::visit(Overloaded{
                          [](const E::Skins& e) { return std::to_string(e.names.size()) + " skins"; },
                          [](const E::Files& e) { return file_count_line(e.files.size()); },
                          [](const E::FileContent& e) {
                              return "Read " + single_quoted(e.name) + " (" + std::to_string(e.bytes.size()) +
                                     " bytes)";
                          },
                          [](const E::Defaults& e) {
                              // An absent server default is shown as "(built-in)", and the number
                              // is that of the overrides, not of all domains listed.
                              return "default skins: server=" + e.defaults.server_default.value_or("(built-in)") +
                                     ", " + std::to_string(domain_override_count(e.defaults)) + " domain override(s)";
                          },
                          [](const E::Failed& e) { return error_line(error_text(e.error)); },
                      },
                      event.value);
}

std::string shown_file_text(std::span<const std::uint8_t> bytes) {
    // At most max_shown_characters are asked for. Without a text the content is described instead,
    // with the size of all its bytes.
    if (auto text = valid_utf8_prefix(bytes, max_shown_characters)) return std::move(*text);
    return "(binary file, " + std::to_string(bytes.size()) + " bytes)";
}

std::string list_skins_start_line() { return "Listing skins..."; }

std::string list_files_start_line(std::string_view skin_name) {
    return "Listing files in " + single_quoted(skin_name) + "...";
}

std::string read_file_start_line(std::string_view file_name) { return "Reading " + single_quoted(file_name) + "..."; }

std::string load_defaults_start_line() { return "Loading default skins..."; }

std::string set_default_start_line(const std::optional<std::string>& domain, std::string_view skin) {
    // An absent domain stands for the server-wide default, here and in the publish and rollback
    // lines below.
    if (!domain) return "Setting server-wide default skin -> " + std::string(skin) + "...";
    return "Setting " + single_quoted(*domain) + " default skin -> " + std::string(skin) + "...";
}

std::string publish_start_line(const std::optional<std::string>& domain, std::string_view skin) {
    if (!domain) return "Publishing " + single_quoted(skin) + " as the server-wide default...";
    return "Publishing " + single_quoted(skin) + " as the default of " + single_quoted(*domain) + "...";
}

std::string rollback_start_line(const std::optional<std::string>& domain) {
    if (!domain) return "Rolling back the server-wide default...";
    return "Rolling back the default of " + single_quoted(*domain) + "...";
}

std::string transfer_text(std::uint64_t done, std::uint64_t total, std::optional<double> rate) {
    constexpr std::string_view SEPARATOR = " \u00b7 ";
    std::string text = size_text(done) + " of " + size_text(total);
    // Without a rate there is neither a speed nor a time left to tell, so the amounts stand alone.
    if (!rate) return text;
    text += SEPARATOR;
    // The cast drops the fraction of a byte: 1536.9 goes to size_text as 1536.
    text += size_text(static_cast<std::uint64_t>(*rate)) + "/s";
    // The subtraction is unsigned: with done above total it would wrap to a huge remainder, so 0
    // is passed instead. When time_left gives no value, the line ends after the rate.
    if (const auto left = time_left(total > done ? total - done : 0, rate)) {
        text += SEPARATOR;
        text += duration_text(*left) + " left";
    }
    return text;
}

// In lower case, unlike the "ERROR: " that error_line puts before a failed job's message.
std::string form_error_line(std::string_view message) { return "error: " + std::string(message); }

}  // namespace pelter
