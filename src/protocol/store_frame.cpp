#include "store_frame.hpp"

#include "pelter/command.hpp"
#include "pelter/text.hpp"
#include "reply.hpp"
#include "stored_words.hpp"

namespace pelter {
namespace {

// Stands for the Base64 text where the templates have another shape: made
// of Base64 symbols, it comes through the escaping unchanged, and the last
// place it shows is the data's (the names come before it).
constexpr std::string_view DATA_MARK = "PelterDataMarkQ9z7";

StoreFrame frame_around_mark(std::string_view id, std::string_view skin, std::string_view file) {
    const std::string text = reveal_format(CMD_STORE_SKIN_FILE,
                                           {cli_quote(skin), cli_quote(file), std::string(DATA_MARK)});
    const std::string request = reveal_format(REQ_CLI, {id, xml_escape(text)});
    const std::size_t at = request.rfind(DATA_MARK);
    return {request.substr(0, at), request.substr(at + DATA_MARK.size())};
}

}  // namespace

StoreFrame store_request_frame(std::string_view id, std::string_view skin, std::string_view file) {
    const std::string request_pattern = reveal(REQ_CLI);
    const std::string command_pattern = reveal(CMD_STORE_SKIN_FILE);
    const auto request = template_pieces(request_pattern);
    const auto command = template_pieces(command_pattern);
    if (request.size() != 3 || command.size() != 4) return frame_around_mark(id, skin, file);
    std::string head(command[0]);
    head += cli_quote(skin);
    head += command[1];
    head += cli_quote(file);
    head += command[2];
    StoreFrame frame;
    frame.head = std::string(request[0]) + std::string(id) + std::string(request[1]) + xml_escape(head);
    frame.tail = xml_escape(command[3]) + std::string(request[2]);
    return frame;
}

}  // namespace pelter
