/*
 * Runs a parsed command against the server's store and cache and produces the text of its reply,
 * or an error text. execute_command picks the handler by the command's kind. Queries build their
 * answer in the notation and have it XML-escaped, while commands that change something answer with
 * an empty string. The handlers index the command's strings directly, so a form must supply as
 * many quoted values as its handler reads. describe_command is separate from this path and only
 * puts a command into one readable text.
 */
#include "apps/qvs-devserver/commands.hpp"

#include "pelter/base64.hpp"
#include "pelter/text.hpp"
#include "apps/qvs-devserver/names.hpp"
#include "apps/qvs-devserver/notation.hpp"

#include <algorithm>

namespace pelter::devserver {
namespace {

using Result = std::expected<std::string, std::string>;

bool is_base64_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Every result that is written in the notation goes into the message XML-escaped.
Result escaped(Result notation) {
    // An error passes through unescaped; only a result is escaped.
    if (!notation) return notation;
    return xml_escape(*notation);
}

// Clients send the text in one piece, so it is decoded as it is first; only
// text that fails is stripped of white space and decoded again.
std::expected<Bytes, std::string> decode_upload(std::string_view data) {
    auto bytes = base64_decode(data);
    // Without white space in the text a second attempt would fail in the same way, so the first
    // error is returned and no copy is made.
    if (bytes || std::ranges::none_of(data, is_base64_space)) return bytes;
    std::string compact;
    compact.reserve(data.size());
    std::ranges::copy_if(data, std::back_inserter(compact), [](char c) { return !is_base64_space(c); });
    return base64_decode(compact);
}

Result store_file(Server& server, const Command& command) {
    auto bytes = decode_upload(command.data);
    if (!bytes) return std::unexpected("invalid base64: " + bytes.error());
    // The upload is decoded completely before the store is called, so invalid Base64 leaves the
    // stored file as it was.
    auto stored = store_skin_file(server.store, command.strings[0], command.strings[1], *bytes);
    if (!stored) return std::unexpected(stored.error());
    return std::string();
}

Result list_files(Server& server, const Command& command) {
    auto files = list_skin_files(server.store, command.strings[0]);
    if (!files) return std::unexpected(files.error());
    return file_dictionary(*files);
}

Result list_skins(Server& server) {
    auto names = list_skin_names(server.store);
    if (!names) return std::unexpected(names.error());
    return name_list(*names);
}

Result clear_cache(Server& server, const Command& command) {
    // The name's form is checked first, so a malformed name gets its own message and not "unknown
    // skin".
    if (auto ok = check_single_name(command.strings[0], "skin name"); !ok) return std::unexpected(ok.error());
    // Clearing the cache of a skin that does not exist is reported as an error, so a mistyped name
    // is noticed.
    if (!has_skin(server.store, command.strings[0])) return std::unexpected(std::string("unknown skin"));
    clear_skin_cache(server.cache, command.strings[0]);
    return std::string();
}

Result list_domains(Server& server) {
    std::vector<std::string> names;
    for (const auto& [domain, skin] : settings_snapshot(server.store).domains) names.push_back(domain);
    return name_list(names);
}

Result domain_settings(Server& server, const Command& command) {
    const Settings settings = settings_snapshot(server.store);
    // The lookup and the reply both use the local settings, which must outlive the iterator.
    const auto found = settings.domains.find(command.strings[0]);
    if (found == settings.domains.end()) return std::unexpected(std::string("unknown domain"));
    return settings_dictionary(found->second);
}

// Turns an outcome without a value into a Result: success becomes an empty reply, and an error
// keeps its text.
Result done(std::expected<void, std::string> outcome) {
    if (!outcome) return std::unexpected(outcome.error());
    return std::string();
}

}  // namespace

std::expected<std::string, std::string> execute_command(Server& server, const Command& command) {
    switch (command.kind) {
        case CommandKind::ListSkins: return escaped(list_skins(server));
        case CommandKind::ListSkinFiles: return escaped(list_files(server, command));
        // Its result goes out as the file is read: see the connection.
        case CommandKind::ReadSkinFile: return std::unexpected(std::string("a file read is not run here"));
        case CommandKind::StoreSkinFile: return store_file(server, command);
        case CommandKind::RemoveSkinFile:
            return done(remove_skin_file(server.store, command.strings[0], command.strings[1]));
        case CommandKind::CreateSkin: return done(create_skin(server.store, command.strings[0]));
        case CommandKind::ClearSkinCache: return clear_cache(server, command);
        case CommandKind::SetServerSkin: return done(set_server_skin(server.store, command.strings[0]));
        case CommandKind::SetDomainSkin:
            return done(set_domain_skin(server.store, command.strings[0], command.strings[1]));
        case CommandKind::GetServerSkin:
            return escaped(settings_dictionary(settings_snapshot(server.store).server_skin));
        case CommandKind::ListDomains: return escaped(list_domains(server));
        case CommandKind::GetDomainSkin: return escaped(domain_settings(server, command));
    }
    return std::unexpected(std::string("unknown command"));
}

// Counts the characters of the Base64 text, not the decoded bytes: "QUJD" counts as 4 although it
// holds 3 bytes.
std::string describe_command(const Command& command) { return describe_command(command, command.data.size()); }

std::string describe_command(const Command& command, std::uint64_t data_bytes) {
    // Indexed by the numeric value of CommandKind, so the rows must keep the order of the enum,
    // and a new kind needs its row at the same place. SetDomainSkin, for example, is 8 and finds
    // {"domain", "skin"}.
    static constexpr const char* ROLES[][2] = {
        {},       {"skin"},   {"skin", "file"}, {"skin", "file"},   {"skin", "file"},
        {"skin"}, {"skin"},   {"skin"},         {"domain", "skin"}, {},
        {},       {"domain"},
    };
    const auto& roles = ROLES[static_cast<int>(command.kind)];
    std::string text = command.word;
    // The bound of 2 is the width of a row; further strings are left out.
    for (std::size_t i = 0; i < command.strings.size() && i < 2; ++i) {
        text += ' ';
        // Entries not filled in the table are null, and appending a null pointer to a string is
        // undefined, hence the fallback label.
        text += roles[i] ? roles[i] : "value";
        text += "=\"";
        text += command.strings[i];
        text += '"';
    }
    if (command.kind == CommandKind::StoreSkinFile) text += " base64-bytes=" + std::to_string(data_bytes);
    // Removal can share its word with the store command, so this suffix tells the two apart in the
    // description.
    if (command.kind == CommandKind::RemoveSkinFile) text += " remove";
    return text;
}

}  // namespace pelter::devserver
