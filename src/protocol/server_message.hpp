// What a message from the server says: read from its first element, never by
// searching the whole text, so that a word in an attribute value or in the
// text a message carries is never taken for a part of the message itself.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace pelter {

enum class MessageKind {
    Other,      // any other element, or no element at all
    Response,   // <response ...>: the final reply to a request
    CliResult,  // <cliResult ...>: a command's result, before its response
};

// The parts of one message, each a view into it exactly as it stands
// (entities are not decoded).
struct ServerMessage {
    MessageKind kind = MessageKind::Other;
    std::optional<std::string_view> id;          // the id attribute
    std::optional<std::string_view> error_text;  // the errorText attribute
    // The start tag was read to its ">" or "/>", every attribute in it well
    // formed. Attributes before a fault are kept, those after it unread.
    bool whole_start_tag = false;
    // Where the text after a start tag closed by ">" begins; 0 for any other.
    std::size_t body_start = 0;
    // What stands between the start tag and the first closing tag of the
    // element; absent for an element closed by "/>" or never closed.
    std::optional<std::string_view> body;
};

// Reads the first element of `message`, after any text, declaration or
// comment before it. Attribute values count only in double quotes, as
// name="value" with nothing between; a second id makes the message
// nobody's, and the first errorText is the one kept.
ServerMessage read_server_message(std::string_view message);

}  // namespace pelter
