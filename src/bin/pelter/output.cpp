/*
 * Turns the results of commands into the text to be printed and returns it as a string; nothing is
 * written here. Most formatters have two forms, chosen by a flag: one line of JSON, or plain lines
 * for a person or a shell pipe. Text values pass through json_string in the first form, and names
 * through terminal_text in the second. The small JSON helpers return complete values, so they can
 * be nested inside one another.
 */
#include "output.hpp"

#include "event_text.hpp"

#include <fmt/format.h>

namespace pelter {

namespace {

// A missing text becomes a bare null, so a reader can tell it from an empty string, which stays
// quoted.
std::string json_optional(const std::optional<std::string>& text) {
    return text ? json_string(*text) : std::string("null");
}

// The item function must return one complete JSON value and never an empty text, because the
// length decides on the comma. The text starts as "[" with length 1, so the first entry gets none;
// after an entry such as 12 the length is 3, so the next one does. An empty range gives "[]".
template <class Range, class Item>
std::string json_array(const Range& items, Item item) {
    std::string text = "[";
    for (const auto& entry : items) {
        if (text.size() > 1) text += ",";
        text += item(entry);
    }
    return text + "]";
}

// Doubled braces in a format string stand for single ones, so an entry reads
// {"name":...,"error":...}.
std::string json_failures(const std::vector<FileFailure>& failures) {
    return json_array(failures, [](const FileFailure& f) {
        return fmt::format("{{\"name\":{},\"error\":{}}}", json_string(f.name), json_string(f.error));
    });
}

// The window's deploy status line, for deploys and pulls alike.
std::string status_text(std::uint64_t errors) { return deploy_status(DeployEvent::Done{.errors = errors}); }

}  // namespace

// The plain form is the status line alone; the counts, the excluded entries and the failures
// appear only in JSON.
std::string format_deploy(const DeployResult& result, bool json) {
    if (!json) return status_text(result.errors) + "\n";
    return fmt::format(
        "{{\"skin\":{},\"status\":{},\"uploaded\":{},\"total\":{},\"bytes\":{},\"errors\":{},"
        "\"excluded\":{{\"files\":{},\"folders\":{}}},\"failed\":{}}}\n",
        json_string(result.skin), json_string(status_text(result.errors)), result.uploaded, result.total,
        result.bytes, result.errors, result.excluded_files, result.excluded_folders,
        json_failures(result.failures));
}

std::string format_skins(const std::vector<std::string>& skins, bool json) {
    if (json) return fmt::format("{{\"skins\":{}}}\n", json_array(skins, json_string));
    std::string text;
    for (const std::string& skin : skins) text += terminal_text(skin) + "\n";
    return text;
}

// A file's size may be unknown. It is then null in JSON and "-" in the text, so it cannot be
// mistaken for an empty file of size 0.
std::string format_files(std::string_view skin, const std::vector<SkinFile>& files, bool json) {
    if (json) {
        auto file = [](const SkinFile& f) {
            return fmt::format("{{\"name\":{},\"size\":{}}}", json_string(f.name),
                               f.size ? std::to_string(*f.size) : std::string("null"));
        };
        return fmt::format("{{\"skin\":{},\"files\":{}}}\n", json_string(skin), json_array(files, file));
    }
    std::string text;
    for (const SkinFile& f : files) {
        text += fmt::format("{}\t{}\n", terminal_text(f.name),
                            f.size ? std::to_string(*f.size) : std::string("-"));
    }
    return text;
}

// A file may hold bytes that are not valid text, which a JSON string cannot carry, hence base64.
// The "bytes" field counts the file itself, not its encoding: 3 bytes become 4 characters.
std::string format_file_json(std::string_view skin, std::string_view name, const Bytes& bytes) {
    return fmt::format("{{\"skin\":{},\"name\":{},\"bytes\":{},\"base64\":{}}}\n", json_string(skin),
                       json_string(name), bytes.size(), json_string(base64_encode(bytes)));
}

std::string format_defaults(const DefaultSkins& defaults, bool json) {
    if (json) {
        auto domain = [](const DomainSkin& d) {
            return fmt::format("{{\"domain\":{},\"skin\":{}}}", json_string(d.domain), json_optional(d.skin));
        };
        return fmt::format("{{\"server_default\":{},\"skins\":{},\"domains\":{}}}\n",
                           json_optional(defaults.server_default), json_array(defaults.skins, json_string),
                           json_array(defaults.domains, domain));
    }
    // The first line is about the server and the lines after it about domains, so a script must
    // treat them differently. The list of skins is given only in JSON.
    std::string text = defaults.server_default ? terminal_text(*defaults.server_default) : "(built-in)";
    text += "\n";
    for (const DomainSkin& d : defaults.domains) {
        text += fmt::format("{}\t{}\n", terminal_text(d.domain),
                            d.skin ? terminal_text(*d.skin) : "(inherit)");
    }
    return text;
}

// The status is computed from the number of failures, not from total minus written. The two can
// differ: pull_skin reports three unreadable list entries as one failure. The plain form names
// only the files written.
std::string format_pull(const PullResult& result, bool json) {
    if (json) {
        auto file = [](const PulledFile& f) {
            return fmt::format("{{\"name\":{},\"bytes\":{}}}", json_string(f.name), f.bytes);
        };
        return fmt::format(
            "{{\"skin\":{},\"dir\":{},\"status\":{},\"total\":{},\"written\":{},\"failed\":{}}}\n",
            json_string(result.skin), json_string(result.dir),
            json_string(status_text(result.failures.size())), result.total, json_array(result.written, file),
            json_failures(result.failures));
    }
    std::string text;
    for (const PulledFile& f : result.written) text += terminal_text(f.name) + "\n";
    return text;
}

}  // namespace pelter
