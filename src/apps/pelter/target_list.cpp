/*
 * Builds the listing of known targets as one string, in one of four forms chosen by the two flags:
 * names or full entries, as plain lines or as a JSON object. It writes nothing itself. A field the
 * target leaves out shows as a dash in the lines and as null in the JSON, except tls, which the
 * JSON gives as false.
 */
#include "apps/pelter/target_list.hpp"

#include "apps/pelter/terminal_text.hpp"

#include <fmt/format.h>

namespace pelter {

namespace {

// terminal_text turns a tab or newline inside a value into an escape, so a value cannot break the
// line into more columns or lines.
std::string or_dash(const std::optional<std::string>& text) { return text ? terminal_text(*text) : "-"; }

std::string json_or_null(const std::optional<std::string>& text) { return text ? json_string(*text) : "null"; }

// A target that leaves tls unset connects as plain TCP unless --tls is given: false.
std::string target_json(const Target& target) {
    return fmt::format("{{\"name\":{},\"server\":{},\"port\":{},\"user\":{},\"tls\":{},\"skin\":{},\"folder\":{}}}",
                       json_string(target.name), json_or_null(target.server),
                       target.port ? std::to_string(*target.port) : "null", json_or_null(target.user),
                       target.tls.value_or(false) ? "true" : "false", json_or_null(target.skin),
                       json_or_null(target.folder));
}

std::string target_line(const Target& target) {
    // Three cases, unlike the JSON: an unset tls stays visible as a dash instead of counting as
    // plain.
    const std::string tls = target.tls ? (*target.tls ? "tls" : "plain") : "-";
    const std::string port = target.port ? std::to_string(*target.port) : "-";
    return fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\n", target.name, or_dash(target.server), port, or_dash(target.user),
                       tls, or_dash(target.skin), or_dash(target.folder));
}

}  // namespace

std::string format_target_list(const KnownTargets& known, bool names_only, bool json) {
    std::string text;
    // Tested before the plain JSON case, which would otherwise catch it and ignore names_only.
    if (json && names_only) {
        // Empty text marks the first element. This works even for an empty name, since json_string
        // gives at least its two quotes.
        for (const Target& target : known.targets) text += (text.empty() ? "" : ",") + json_string(target.name);
        return fmt::format("{{\"names\":[{}]}}\n", text);
    }
    if (json) {
        for (const Target& target : known.targets) text += (text.empty() ? "" : ",") + target_json(target);
        std::string files;
        for (const auto& path : known.paths) files += (files.empty() ? "" : ",") + json_string(path.string());
        // Calling front on an empty list is undefined, so the check comes first; "file" is null
        // when no file was read.
        const std::string first = known.paths.empty() ? "null" : json_string(known.paths.front().string());
        return fmt::format("{{\"file\":{},\"targets\":[{}],\"files\":[{}]}}\n", first, text, files);
    }
    // Names are plain words (the file's reader sees to that): no need to escape them.
    for (const Target& target : known.targets) text += names_only ? target.name + "\n" : target_line(target);
    return text;
}

}  // namespace pelter
