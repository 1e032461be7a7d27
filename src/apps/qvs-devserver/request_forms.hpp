// The three request forms the server answers, read from the same enciphered
// templates the client fills, so that the two can never drift apart.
#pragma once

#include "apps/qvs-devserver/xml_element.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelter::devserver {

enum class RequestKind { Opening, Login, Command };

struct RequestForm {
    RequestKind kind;
    std::string element;
    // Attributes whose value the template fixes (they must be sent as they are).
    std::vector<std::pair<std::string, std::string>> fixed;
    // Attribute names of the placeholders, in template order; the content,
    // when it is a placeholder, comes last and has no name here.
    std::vector<std::string> fields;
    bool content_field = false;
};

struct RequestForms {
    RequestForm opening;
    RequestForm login;
    RequestForm command;
    std::string id_attribute;  // the attribute of the first placeholder: the request id
};

struct Request {
    RequestKind kind;
    std::string id;
    std::string user;      // login
    std::string password;  // login
    std::string command;   // the decoded command text
};

// Reveals and reads the templates; fails only on inconsistent stored words.
std::expected<RequestForms, std::string> reveal_request_forms();

// A parsed request; the error carries the request id when one could be read.
struct RequestError {
    std::optional<std::string> id;
    std::string text;
};

// The id of a message that did not parse (or only its start), if it shows one plainly.
std::optional<std::string> salvage_request_id(const RequestForms& forms, std::string_view message);

std::expected<Request, RequestError> parse_request(const RequestForms& forms, std::string_view message);

}  // namespace pelter::devserver
