// The server's command language, read from the enciphered command templates:
// each template is split into tokens (literal words, quoted strings, Base64
// data blocks) and an incoming command is matched against them.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace pelter::devserver {

enum class CommandKind {
    ListSkins,
    ListSkinFiles,
    ReadSkinFile,
    StoreSkinFile,
    RemoveSkinFile,  // the store command's removal form
    CreateSkin,
    ClearSkinCache,
    SetServerSkin,
    SetDomainSkin,
    GetServerSkin,
    ListDomains,
    GetDomainSkin,
};

enum class TokenKind { Literal, Quoted, Data };

struct Token {
    TokenKind kind;
    std::string literal;  // Literal only
};

// Forms may share their word (the store command and its removal form): a
// command is matched against each form of its word in turn.
struct CommandForm {
    CommandKind kind;
    std::string word;  // the first literal, which names the command
    std::vector<Token> tokens;
};

struct Command {
    CommandKind kind;
    std::string word;
    std::vector<std::string> strings;  // the quoted values, unquoted, in order
    std::string_view data;             // the data block's text, into the parsed command text
};

std::expected<std::vector<CommandForm>, std::string> reveal_command_forms();

// `text` must outlive the returned command (its data block points into it).
std::expected<Command, std::string> parse_command(const std::vector<CommandForm>& forms, std::string_view text);

}  // namespace pelter::devserver
