/*
 * Builds the table of command forms from the stored templates and parses incoming command texts
 * against it. reveal_command_forms turns each template into a list of tokens and refuses the whole
 * table if one is unreadable or repeated. parse_command isolates the first word, then tries the
 * forms of that word in table order. While a form is matched, one position moves through the text:
 * each token starts where the previous one and the blanks after it ended, and adds its value to
 * the Command.
 */
#include "apps/qvs-devserver/command_forms.hpp"

#include "obfuscate.hpp"
#include "stored_words.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace pelter::devserver {
namespace {

constexpr std::size_t MAX_ECHOED_BYTES = 64;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_space(char c) { return is_blank(c) || c == '\n' || c == '\r'; }

// Splits a template at single spaces. For example, `word "{}" [{}]` becomes a Literal, a Quoted
// and a Data token. Two spaces in a row give an empty piece, which is refused like any other
// unreadable one.
std::expected<CommandForm, std::string> read_form(CommandKind kind, StoredWord word) {
    const std::string text = reveal(word);
    CommandForm form{kind, {}, {}};
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find(' ', pos);
        if (end == std::string::npos) end = text.size();
        const std::string_view piece = std::string_view(text).substr(pos, end - pos);
        if (piece == "\"{}\"") form.tokens.push_back({TokenKind::Quoted, {}});
        else if (piece == "[{}]") form.tokens.push_back({TokenKind::Data, {}});
        else if (!piece.empty() && piece.find_first_of("{}\"[]") == std::string_view::npos)
            form.tokens.push_back({TokenKind::Literal, std::string(piece)});
        else return std::unexpected("command template: unreadable token");
        pos = end + 1;
    }
    // parse_command selects forms by their first word, so a form that began with a placeholder
    // could not be found.
    if (form.tokens.empty() || form.tokens.front().kind != TokenKind::Literal)
        return std::unexpected("command template: no command word");
    form.word = form.tokens.front().literal;
    return form;
}

// A quoted string at `pos`: only \\ and \" are escapes.
std::expected<std::string, std::string> read_quoted(std::string_view text, std::size_t& pos) {
    std::string value;
    // The caller has checked that text[pos] is the opening quote. From `"a\"b" x` at 0 the value
    // is `a"b` and pos becomes 6, just after the closing quote. On an error pos stays where it
    // was.
    for (std::size_t i = pos + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            pos = i + 1;
            return value;
        }
        if (c == '\\') {
            if (i + 1 >= text.size() || (text[i + 1] != '\\' && text[i + 1] != '"'))
                return std::unexpected("broken quoting: bad escape sequence");
            // Stepping over the escaped character here keeps an escaped quote from ending the
            // string.
            value += text[++i];
        } else {
            value += c;
        }
    }
    return std::unexpected("broken quoting: unterminated string");
}

// Limits how much of an unknown word is repeated in the error message.
std::string echoed(std::string_view word) {
    if (word.size() <= MAX_ECHOED_BYTES) return std::string(word);
    // If byte 64 is a UTF-8 continuation byte, the cut moves back to the lead byte. With a
    // two-byte character at bytes 63 and 64, 63 bytes are kept and the character is dropped whole.
    std::size_t cut = MAX_ECHOED_BYTES;
    while (cut > 0 && (static_cast<unsigned char>(word[cut]) & 0xC0) == 0x80) --cut;  // whole characters
    return std::string(word.substr(0, cut)) + "...";
}

std::expected<void, std::string> match_token(const Token& token, std::string_view text, std::size_t& pos,
                                             Command& command) {
    switch (token.kind) {
        case TokenKind::Literal: {
            const std::size_t end = pos + token.literal.size();
            // The literal must end at white space or at the end of the text; otherwise "set" would
            // also match the start of "setting".
            if (!text.substr(pos).starts_with(token.literal) || (end < text.size() && !is_space(text[end])))
                return std::unexpected("expected " + token.literal);
            pos = end;
            return {};
        }
        case TokenKind::Quoted: {
            if (pos >= text.size() || text[pos] != '"') return std::unexpected("expected a quoted string");
            auto value = read_quoted(text, pos);
            if (!value) return std::unexpected(value.error());
            command.strings.push_back(std::move(*value));
            return {};
        }
        case TokenKind::Data: {
            if (pos >= text.size() || text[pos] != '[') return std::unexpected("expected a data block");
            // The first ] ends the block, which is enough because the Base64 alphabet has no
            // brackets. The content is not checked here; decoding it is left to whoever runs the
            // command.
            const std::size_t close = text.find(']', pos + 1);
            if (close == std::string_view::npos) return std::unexpected("unterminated data block");
            // A view, not a copy, so a large upload is not duplicated while its command is parsed.
            command.data = text.substr(pos + 1, close - pos - 1);
            pos = close + 1;
            return {};
        }
    }
    return std::unexpected("bad command template");
}

// `text` matched against `form` from `pos`, just after the leading blanks.
std::expected<Command, std::string> match_form(const CommandForm& form, std::string_view text, std::size_t pos) {
    Command command{form.kind, form.word, {}, {}};
    for (std::size_t i = 0; i < form.tokens.size(); ++i) {
        if (i > 0) {
            // Tokens are separated by at least one space or tab. A line break is accepted only
            // before the command and after its last token.
            if (pos >= text.size() || !is_blank(text[pos])) return std::unexpected(form.word + ": expected a blank");
            while (pos < text.size() && is_blank(text[pos])) ++pos;
        }
        if (auto ok = match_token(form.tokens[i], text, pos, command); !ok)
            return std::unexpected(form.word + ": " + ok.error());
    }
    while (pos < text.size() && is_space(text[pos])) ++pos;
    // Without this test a form would accept a longer command whose beginning it matches, and the
    // forms after it would not get their turn.
    if (pos != text.size()) return std::unexpected(form.word + ": unexpected text after the command");
    return command;
}

}  // namespace

std::expected<std::vector<CommandForm>, std::string> reveal_command_forms() {
    const std::pair<CommandKind, StoredWord> words[] = {
        {CommandKind::ListSkins, CMD_LIST_SKINS},
        {CommandKind::ListSkinFiles, CMD_LIST_SKIN_FILES},
        {CommandKind::ReadSkinFile, CMD_READ_SKIN_FILE},
        {CommandKind::StoreSkinFile, CMD_STORE_SKIN_FILE},
        {CommandKind::RemoveSkinFile, CMD_REMOVE_SKIN_FILE},
        {CommandKind::CreateSkin, CMD_CREATE_SKIN},
        {CommandKind::ClearSkinCache, CMD_CLEAR_SKIN_CACHE},
        {CommandKind::SetServerSkin, CMD_SET_SERVER_SKIN},
        {CommandKind::SetDomainSkin, CMD_SET_DOMAIN_SKIN},
        {CommandKind::GetServerSkin, CMD_GET_SERVER_SKIN},
        {CommandKind::ListDomains, CMD_LIST_DOMAINS},
        {CommandKind::GetDomainSkin, CMD_GET_DOMAIN_SKIN},
    };
    std::vector<CommandForm> forms;
    // The order of the table is the order of matching. The store form stands before the removal
    // form, so when a command of their common word fits neither, the store form's complaint is
    // reported.
    for (const auto& [kind, word] : words) {
        auto form = read_form(kind, word);
        if (!form) return std::unexpected(form.error());
        // Of two forms with the same tokens the later one could not be reached, as parse_command
        // returns the first match.
        for (const CommandForm& other : forms)
            if (other.tokens.size() == form->tokens.size() &&
                std::ranges::equal(other.tokens, form->tokens, [](const Token& a, const Token& b) {
                    return a.kind == b.kind && a.literal == b.literal;
                }))
                return std::unexpected("command template: repeated form");
        forms.push_back(std::move(*form));
    }
    return forms;
}

std::expected<Command, std::string> parse_command(const std::vector<CommandForm>& forms, std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size() && is_space(text[pos])) ++pos;
    // The word runs up to the next white space, so a quote written directly after it counts as
    // part of the word and makes it unknown.
    std::size_t word_end = pos;
    while (word_end < text.size() && !is_space(text[word_end])) ++word_end;
    const std::string_view word = text.substr(pos, word_end - pos);
    if (word.empty()) return std::unexpected("empty command");

    // The first form of the word that matches; when none does, the first
    // form's complaint, which names what its word expects.
    std::optional<std::string> first_error;
    for (const CommandForm& form : forms) {
        if (form.word != word) continue;
        // Matching starts at the word itself, since it is the form's first token. pos is passed by
        // value, so every form starts from the same place.
        auto command = match_form(form, text, pos);
        if (command) return command;
        if (!first_error) first_error = std::move(command.error());
    }
    // first_error is empty only if no form has this word, because a form that has it either
    // returns a command or leaves a complaint.
    if (!first_error) return std::unexpected("unknown command " + echoed(word));
    return std::unexpected(std::move(*first_error));
}

}  // namespace pelter::devserver
