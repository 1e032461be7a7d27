// What the client writes, the development server reads back unchanged: a
// login's user and password and a command's values, through the client's
// XML and command escaping and the server's readers, for every command form.
#include "fuzz_check.hpp"

#include "apps/qvs-devserver/command_forms.hpp"
#include "obfuscate.hpp"
#include "pelter/base64.hpp"
#include "pelter/text.hpp"
#include "pelter/utf8.hpp"
#include "apps/qvs-devserver/request_forms.hpp"
#include "stored_words.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace pelter::devserver;
using pelter::CMD_CLEAR_SKIN_CACHE, pelter::CMD_CREATE_SKIN, pelter::CMD_GET_DOMAIN_SKIN, pelter::CMD_GET_SERVER_SKIN,
    pelter::CMD_LIST_DOMAINS, pelter::CMD_LIST_SKIN_FILES, pelter::CMD_LIST_SKINS, pelter::CMD_READ_SKIN_FILE,
    pelter::CMD_SET_DOMAIN_SKIN, pelter::CMD_SET_SERVER_SKIN, pelter::CMD_STORE_SKIN_FILE, pelter::CMD_REMOVE_SKIN_FILE,
    pelter::REQ_CLI, pelter::REQ_LOGIN;

const RequestForms& request_forms() {
    static const auto revealed = [] {
        auto forms = reveal_request_forms();
        FUZZ_CHECK(forms.has_value());
        return std::move(*forms);
    }();
    return revealed;
}

// Kept for the life of the process, so check_command can hold a reference to one of its elements.
const std::vector<CommandForm>& command_forms() {
    static const auto revealed = [] {
        auto forms = reveal_command_forms();
        FUZZ_CHECK(forms.has_value());
        return std::move(*forms);
    }();
    return revealed;
}

// In the order of command_forms().
constexpr std::array<pelter::StoredWord, 12> COMMAND_WORDS = {
    CMD_LIST_SKINS,       CMD_LIST_SKIN_FILES, CMD_READ_SKIN_FILE,   CMD_STORE_SKIN_FILE,
    CMD_REMOVE_SKIN_FILE, CMD_CREATE_SKIN,     CMD_CLEAR_SKIN_CACHE, CMD_SET_SERVER_SKIN,
    CMD_SET_DOMAIN_SKIN,  CMD_GET_SERVER_SKIN, CMD_LIST_DOMAINS,     CMD_GET_DOMAIN_SKIN};

// One input decoded for both checks: the login takes the two texts as user and password, the
// command takes them as its quoted values. Both are UTF-8 by the time values_of returns, except
// that content stays raw bytes.
struct Values {
    std::string id;
    std::string first;
    std::string second;
    std::string content;  // for the data block
    std::size_t command_index;
};

// Byte 0 picks the command, bytes 1-4 the request id; the rest, cut at zero
// bytes, gives two texts (made UTF-8, as the client's are) and the data.
Values values_of(std::string_view input) {
    // An empty input still gives a usable set: id 1, empty texts and the first command.
    Values values{"1", {}, {}, {}, 0};
    if (input.empty()) return values;
    // The remainder keeps any byte within the table: byte 14 gives 14 % 12 = 2,
    // CMD_READ_SKIN_FILE.
    values.command_index = static_cast<unsigned char>(input[0]) % COMMAND_WORDS.size();
    input.remove_prefix(1);
    // The id is read high byte first, so bytes 0, 0, 1, 2 give 258. A shorter input uses the bytes
    // it has, and with none left the id is 0.
    std::uint32_t id = 0;
    for (int i = 0; i < 4 && !input.empty(); ++i, input.remove_prefix(1))
        id = (id << 8) | static_cast<unsigned char>(input[0]);
    values.id = std::to_string(id);
    std::string* parts[] = {&values.first, &values.second, &values.content};
    // The last part without a zero byte takes all that remains, and the parts after it stay empty:
    // "ab", a zero and "cd" give first "ab", second "cd" and no content. Content is cut at a zero
    // byte too, and whatever follows that is dropped.
    for (std::string* part : parts) {
        const std::size_t zero = input.find('\0');
        *part = std::string(input.substr(0, zero));
        if (zero == std::string_view::npos) break;
        input.remove_prefix(zero + 1);
    }
    // Done before the values are used, so the checks compare against the same converted texts that
    // were sent.
    values.first = pelter::to_utf8_lossy(values.first);
    values.second = pelter::to_utf8_lossy(values.second);
    return values;
}

// Only the two texts are escaped, since the id is made of decimal digits. The comparison uses the
// unescaped values, so the reader has to undo the escaping exactly.
void check_login(const Values& values) {
    const std::string message = pelter::reveal_format(
        REQ_LOGIN, {values.id, pelter::xml_escape(values.first), pelter::xml_escape(values.second)});
    const auto request = parse_request(request_forms(), message);
    FUZZ_CHECK(request.has_value());
    FUZZ_CHECK(request->kind == RequestKind::Login && request->id == values.id);
    FUZZ_CHECK(request->user == values.first && request->password == values.second);
}

void check_command(const Values& values) {
    // Base64 uses no bracket, quote or markup character, so the block can hold any content without
    // ending early or needing an escape.
    const std::string data = pelter::base64_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(values.content.data()), values.content.size()));
    // Surplus values are ignored by the forms with fewer placeholders.
    const std::string text = pelter::reveal_format(
        COMMAND_WORDS[values.command_index], {pelter::cli_quote(values.first), pelter::cli_quote(values.second), data});
    // Escaping is in two layers: each value is quoted for the command, then the whole command is
    // escaped for XML. The readers undo them in reverse, so parse_request must return the text
    // with its quoting still in place, and parse_command then removes that.
    const std::string message = pelter::reveal_format(REQ_CLI, {values.id, pelter::xml_escape(text)});
    const auto request = parse_request(request_forms(), message);
    FUZZ_CHECK(request.has_value());
    FUZZ_CHECK(request->kind == RequestKind::Command && request->id == values.id);
    FUZZ_CHECK(request->command == text);

    // The words above must stand in the order of the server's forms.
    FUZZ_CHECK(command_forms().size() == COMMAND_WORDS.size());
    // The same index picks the word that was sent and the form expected back, so the kind check
    // below fails if the two lists differ in order.
    const CommandForm& form = command_forms()[values.command_index];
    const auto command = parse_command(command_forms(), request->command);
    FUZZ_CHECK(command.has_value());
    FUZZ_CHECK(command->kind == form.kind);
    std::vector<std::string> expected_strings;
    bool has_data = false;
    for (const auto& token : form.tokens) {
        // The first quoted placeholder expects the first text and a later one the second; a form
        // with one placeholder expects only the first.
        if (token.kind == TokenKind::Quoted)
            expected_strings.push_back(expected_strings.empty() ? values.first : values.second);
        has_data = has_data || token.kind == TokenKind::Data;
    }
    FUZZ_CHECK(command->strings == expected_strings);
    // A form without a data block must report empty data, even though the encoded content was
    // offered to reveal_format.
    FUZZ_CHECK(command->data == (has_data ? data : std::string()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Values values = values_of(std::string_view(reinterpret_cast<const char*>(data), size));
    check_login(values);
    check_command(values);
    return 0;
}
