// The skin operations, each a short sequence of server commands.
#pragma once

#include "pelter/base64.hpp"
#include "pelter/parse.hpp"
#include "pelter/session.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelter {

struct DomainSkin {
    std::string domain;
    std::optional<std::string> skin;
    bool operator==(const DomainSkin&) const = default;
};

struct DefaultSkins {
    std::optional<std::string> server_default;
    std::vector<std::string> skins;
    std::vector<DomainSkin> domains;
    bool operator==(const DefaultSkins&) const = default;
};

std::expected<std::vector<std::string>, Error> list_skins(Session& session);
std::expected<std::vector<SkinFile>, Error> list_skin_files(Session& session, std::string_view skin);
// The same listing with the count of entries that could not be read as files,
// for callers that must account for every file the server holds.
std::expected<SkinFileListing, Error> list_skin_file_listing(Session& session, std::string_view skin);
std::expected<Bytes, Error> read_skin_file(Session& session, std::string_view skin, std::string_view file);
std::expected<void, Error> store_skin_file(Session& session, std::string_view skin, std::string_view file,
                                           std::span<const std::uint8_t> content);

// Removes one file of the skin: the store command's removal form. A server
// that does not know the form refuses it with its own text.
std::expected<void, Error> remove_skin_file(Session& session, std::string_view skin, std::string_view file);

// A command request built to be sent through a Dispatcher: the id it takes
// from the session, and its text.
struct CommandRequest {
    std::string id;
    std::string text;
};
// The requests of store_skin_file and read_skin_file, and what a read's reply
// gives: the operations themselves are these, one request in flight.
CommandRequest store_skin_file_request(Session& session, std::string_view skin, std::string_view file,
                                       std::span<const std::uint8_t> content);
CommandRequest read_skin_file_request(Session& session, std::string_view skin, std::string_view file);
CommandRequest remove_skin_file_request(Session& session, std::string_view skin, std::string_view file);
std::expected<Bytes, Error> read_skin_file_reply(const std::expected<std::string, Error>& reply);
std::expected<void, Error> create_skin(Session& session, std::string_view skin);
std::expected<void, Error> clear_skin_cache(Session& session, std::string_view skin);
std::expected<void, Error> set_default_skin(Session& session, std::optional<std::string_view> domain,
                                            std::string_view skin);
// The default skins, read on a logged-in session.
std::expected<DefaultSkins, Error> read_defaults(Session& session);
// Opens and closes a session of its own.
std::expected<DefaultSkins, Error> load_defaults(std::string_view server, std::uint16_t port, std::string_view user,
                                                 std::string_view password, const Timeouts& timeouts = {});

}  // namespace pelter
