// The development server's command reader: a parsed command has one value
// per placeholder of its form, its data block lies inside the text, and
// writing it out again the way the client does reads back the same.
#include "fuzz_check.hpp"
#include "utf8_reference.hpp"

#include "apps/qvs-devserver/command_forms.hpp"
#include "pelter/text.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using pelter::devserver::Command;
using pelter::devserver::CommandForm;
using pelter::devserver::TokenKind;

// The forms are revealed once, on the first call, and kept for the life of the process, so the
// pointers that form_of returns into this vector stay valid from one input to the next.
const std::vector<CommandForm>& forms() {
    static const auto revealed = [] {
        auto forms = pelter::devserver::reveal_command_forms();
        FUZZ_CHECK(forms.has_value());
        return std::move(*forms);
    }();
    return revealed;
}

const CommandForm* form_of(const Command& command) {
    for (const CommandForm& form : forms())
        if (form.kind == command.kind) return &form;
    return nullptr;
}

// Gives the number of values a command of this form must carry, which the entry point compares
// with what the parser returned.
std::size_t count_of(const CommandForm& form, TokenKind kind) {
    std::size_t count = 0;
    for (const auto& token : form.tokens) count += token.kind == kind ? 1 : 0;
    return count;
}

// The command text in the client's spelling: one blank between tokens.
std::string written(const CommandForm& form, const Command& command) {
    std::string text;
    // Strings belong to the Quoted tokens by order alone, so the caller must first have checked
    // that there is one for each; otherwise the index would run past the end.
    std::size_t next_string = 0;
    for (const auto& token : form.tokens) {
        if (!text.empty()) text += ' ';
        switch (token.kind) {
            case TokenKind::Literal: text += token.literal; break;
            case TokenKind::Quoted: text += '"' + pelter::cli_quote(command.strings[next_string++]) + '"'; break;
            case TokenKind::Data: text += '[' + std::string(command.data) + ']'; break;
        }
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto command = pelter::devserver::parse_command(forms(), text);
    if (!command) return 0;
    const CommandForm* form = form_of(*command);
    FUZZ_CHECK(form != nullptr && form->word == command->word);
    FUZZ_CHECK(command->strings.size() == count_of(*form, TokenKind::Quoted));
    if (count_of(*form, TokenKind::Data) > 0) {
        // Both comparisons are strict because a bracket stands on each side of the block: in "w
        // [ab]" the data covers offsets 3 to 5 of 6 bytes.
        FUZZ_CHECK(command->data.data() > text.data() &&
                   command->data.data() + command->data.size() < text.data() + text.size());
        // A closing bracket inside the data would end the block early once written() puts it
        // between brackets again.
        FUZZ_CHECK(command->data.find(']') == std::string_view::npos);
    } else {
        FUZZ_CHECK(command->data.empty());
    }
    if (!fuzz::first_utf8_fault(text))
        for (const auto& value : command->strings) FUZZ_CHECK(!fuzz::first_utf8_fault(value));

    // This string needs a name that outlives the second parse, because the parsed data points into
    // the text it was read from.
    const std::string again_text = written(*form, *command);
    const auto again = pelter::devserver::parse_command(forms(), again_text);
    FUZZ_CHECK(again.has_value());
    // The parsed parts are compared, not the texts, so an input spelled differently from written()
    // still passes.
    FUZZ_CHECK(again->kind == command->kind && again->strings == command->strings && again->data == command->data);
    return 0;
}
