/*
 * Builds the commands that list, read, store, remove and assign skins, runs them over a Session
 * and turns the replies into values or an Error. The file operations come in two halves: a request
 * function takes an id from the session and formats the text, and the blocking function passes
 * both to run_cli_request. Names go through cli_quote first and the command through xml_escape
 * after that, because the command sits inside an XML request. The list functions unwrap a reply in
 * a fixed order: cli_result, unescape_result, then the parser.
 */
#include "pelter/skins.hpp"

#include "pelter/command.hpp"
#include "pelter/text.hpp"
#include "reply.hpp"
#include "store_frame.hpp"
#include "stored_words.hpp"

namespace pelter {
namespace {

// For commands whose reply text the caller does not need: the text is dropped, and success means
// that run_cli gave no error.
std::expected<void, Error> run_for_success(Session& session, const std::string& command) {
    if (auto reply = run_cli(session, command); !reply) return std::unexpected(std::move(reply.error()));
    return {};
}

// The store request built in one buffer: the Base64 text is encoded straight
// into it (it needs no XML escaping), so a big file is not copied again.
std::string build_store_request(std::string_view id, std::string_view skin, std::string_view file,
                                std::span<const std::uint8_t> content) {
    const StoreFrame frame = store_request_frame(id, skin, file);
    std::string out;
    // Room for all three parts is reserved up front, so that the appends do not have to grow a big
    // buffer halfway. Ten bytes of content, for instance, become 16 Base64 characters between head
    // and tail.
    out.reserve(frame.head.size() + base64_encoded_size(content.size()) + frame.tail.size());
    out += frame.head;
    base64_encode_append(content, out);
    out += frame.tail;
    return out;
}

}  // namespace

std::expected<std::vector<std::string>, Error> list_skins(Session& session) {
    auto reply = run_cli(session, reveal(CMD_LIST_SKINS));
    if (!reply) return std::unexpected(std::move(reply.error()));
    // cli_result can fail on a reply that run_cli accepted, so the two are checked separately.
    const auto result = cli_result(*reply);
    if (!result) return std::unexpected(result.error());
    return parse_name_list(unescape_result(*result));
}

std::expected<SkinFileListing, Error> list_skin_file_listing(Session& session, std::string_view skin) {
    auto reply = run_cli(session, reveal_format(CMD_LIST_SKIN_FILES, {cli_quote(skin)}));
    if (!reply) return std::unexpected(std::move(reply.error()));
    const auto result = cli_result(*reply);
    if (!result) return std::unexpected(result.error());
    return parse_skin_file_listing(unescape_result(*result));
}

// Runs the same command as list_skin_file_listing and keeps just the files; the rest of the
// listing is dropped with the local object.
std::expected<std::vector<SkinFile>, Error> list_skin_files(Session& session, std::string_view skin) {
    auto listing = list_skin_file_listing(session, skin);
    if (!listing) return std::unexpected(std::move(listing.error()));
    return std::move(listing->files);
}

CommandRequest store_skin_file_request(Session& session, std::string_view skin, std::string_view file,
                                       std::span<const std::uint8_t> content) {
    // The id goes into the request text and is also returned beside it, since run_cli_request
    // takes the two together. It is moved out last, after the text has been built from it.
    std::string id = session.take_id();
    std::string text = build_store_request(id, skin, file, content);
    return {std::move(id), std::move(text)};
}

CommandRequest read_skin_file_request(Session& session, std::string_view skin, std::string_view file) {
    std::string id = session.take_id();
    // Two layers, inside out: each name is quoted as an argument of the command, then the whole
    // command is escaped for the XML around it. Swapping them would leave the quoting itself
    // unescaped.
    std::string text = reveal_format(
        REQ_CLI, {id, xml_escape(reveal_format(CMD_READ_SKIN_FILE, {cli_quote(skin), cli_quote(file)}))});
    return {std::move(id), std::move(text)};
}

CommandRequest remove_skin_file_request(Session& session, std::string_view skin, std::string_view file) {
    std::string id = session.take_id();
    std::string text = reveal_format(
        REQ_CLI, {id, xml_escape(reveal_format(CMD_REMOVE_SKIN_FILE, {cli_quote(skin), cli_quote(file)}))});
    return {std::move(id), std::move(text)};
}

// The receiving half of a read, kept free of the session. It takes the outcome as it came, so a
// failed exchange passes through as its own error; the reply is const, hence the error is copied
// and not moved.
std::expected<Bytes, Error> read_skin_file_reply(const std::expected<std::string, Error>& reply) {
    if (!reply) return std::unexpected(reply.error());
    const auto result = cli_result(*reply);
    if (!result) return std::unexpected(result.error());
    // The result goes to data_block as it stands, without the unescape_result step that the lists
    // need.
    return data_block(*result);
}

std::expected<Bytes, Error> read_skin_file(Session& session, std::string_view skin, std::string_view file) {
    const CommandRequest request = read_skin_file_request(session, skin, file);
    return read_skin_file_reply(run_cli_request(session, request.text, request.id));
}

std::expected<void, Error> store_skin_file(Session& session, std::string_view skin, std::string_view file,
                                           std::span<const std::uint8_t> content) {
    const CommandRequest request = store_skin_file_request(session, skin, file, content);
    // Just the error matters here: the text of a successful reply is not looked at.
    if (auto reply = run_cli_request(session, request.text, request.id); !reply)
        return std::unexpected(std::move(reply.error()));
    return {};
}

std::expected<void, Error> remove_skin_file(Session& session, std::string_view skin, std::string_view file) {
    const CommandRequest request = remove_skin_file_request(session, skin, file);
    if (auto reply = run_cli_request(session, request.text, request.id); !reply)
        return std::unexpected(std::move(reply.error()));
    return {};
}

std::expected<void, Error> create_skin(Session& session, std::string_view skin) {
    return run_for_success(session, reveal_format(CMD_CREATE_SKIN, {cli_quote(skin)}));
}

std::expected<void, Error> clear_skin_cache(Session& session, std::string_view skin) {
    return run_for_success(session, reveal_format(CMD_CLEAR_SKIN_CACHE, {cli_quote(skin)}));
}

std::expected<void, Error> set_default_skin(Session& session, std::optional<std::string_view> domain,
                                            std::string_view skin) {
    // The test is whether a domain was given, not whether its text is empty: an empty string still
    // takes the domain command. The domain comes before the skin in that command's arguments.
    if (domain)
        return run_for_success(session, reveal_format(CMD_SET_DOMAIN_SKIN, {cli_quote(*domain), cli_quote(skin)}));
    return run_for_success(session, reveal_format(CMD_SET_SERVER_SKIN, {cli_quote(skin)}));
}

// Opens a session for this one query: connect, log in, then read_defaults, each step needing the
// one before. The session is local, so the caller gets plain values and nothing to keep open.
std::expected<DefaultSkins, Error> load_defaults(std::string_view server, std::uint16_t port, std::string_view user,
                                                 std::string_view password, const Timeouts& timeouts) {
    auto session = connect(server, port, timeouts);
    if (!session) return std::unexpected(std::move(session.error()));
    if (auto logged_in = login(*session, user, password); !logged_in)
        return std::unexpected(std::move(logged_in.error()));
    return read_defaults(*session);
}

// Sends its commands one after another over the given session: the server default, the skin list,
// the domain list, then one per domain, so five domains cost eight commands. Failing to get the
// server default or the domain list fails the whole call, and what was gathered so far is dropped.
std::expected<DefaultSkins, Error> read_defaults(Session& session) {
    DefaultSkins defaults;
    auto server_settings = run_cli(session, reveal(CMD_GET_SERVER_SKIN));
    if (!server_settings) return std::unexpected(std::move(server_settings.error()));
    // The settings reply goes to parse_skin_name whole, without cli_result and unescape_result as
    // for the lists.
    defaults.server_default = parse_skin_name(*server_settings);

    // A failed skin list leaves the list empty; the defaults are still worth showing.
    if (auto skins = list_skins(session)) defaults.skins = std::move(*skins);

    auto domain_reply = run_cli(session, reveal(CMD_LIST_DOMAINS));
    if (!domain_reply) return std::unexpected(std::move(domain_reply.error()));
    const auto domain_result = cli_result(*domain_reply);
    if (!domain_result) return std::unexpected(domain_result.error());

    for (auto& domain : parse_name_list(unescape_result(*domain_result))) {
        auto settings = run_cli(session, reveal_format(CMD_GET_DOMAIN_SKIN, {cli_quote(domain)}));
        // A domain the server will not answer for shows as inheriting; a lost
        // connection would show every remaining domain so, which is not true.
        if (!settings && session.broken) return std::unexpected(std::move(settings.error()));
        std::optional<std::string> skin;
        // Stays empty when the command failed on a connection that still works.
        if (settings) skin = parse_skin_name(*settings);
        // The name is moved out of the list here, so this must stay after the command that quotes
        // it.
        defaults.domains.push_back({std::move(domain), std::move(skin)});
    }
    return defaults;
}

}  // namespace pelter
