// One message as the server sent it: what the library's reader takes from it
// (kind, id, error text, body) is what a second reader, built another way
// (message_reference.hpp), takes; it is never more than a search of the
// whole text for the same markers would find; and cli_result is a view into
// the message, starting right after the whole start tag of a first cliResult
// element and ending at its first closing tag.
#include "fuzz_check.hpp"
#include "message_reference.hpp"
#include "reply_model.hpp"

#include "pelter/command.hpp"
#include "server_message.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// The reference's expressions recurse per character.
constexpr std::size_t REFERENCE_LIMIT = 2048;

std::string kind_name(pelter::MessageKind kind) {
    switch (kind) {
        case pelter::MessageKind::Response: return "response";
        case pelter::MessageKind::CliResult: return "cliResult";
        case pelter::MessageKind::Other: break;
    }
    return {};
}

std::optional<std::string> owned(std::optional<std::string_view> part) {
    if (!part) return std::nullopt;
    return std::string(*part);
}

bool is_view_into(std::string_view part, std::string_view whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// What a search of the whole text finds: every part read must be found by it too.
void check_no_looser_than_search(const pelter::ServerMessage& read, std::string_view message) {
    if (read.kind != pelter::MessageKind::Other) FUZZ_CHECK(fuzz::contains(message, "<" + kind_name(read.kind)));
    if (read.id) FUZZ_CHECK(fuzz::contains(message, "id=\"" + std::string(*read.id) + "\""));
    if (read.error_text) FUZZ_CHECK(fuzz::contains(message, "errorText=\"" + std::string(*read.error_text) + "\""));
    for (const auto part : {read.id, read.error_text, read.body})
        if (part) FUZZ_CHECK(is_view_into(*part, message));
}

void check_against_reference(const pelter::ServerMessage& read, std::string_view message) {
    const fuzz::ReferenceReading expected = fuzz::reference_reading(message);
    const std::string kind = kind_name(read.kind);
    FUZZ_CHECK(kind.empty() ? expected.name != "response" && expected.name != "cliResult" : kind == expected.name);
    FUZZ_CHECK(owned(read.id) == expected.id);
    FUZZ_CHECK(owned(read.error_text) == expected.error_text);
    FUZZ_CHECK(read.whole_start_tag == expected.whole_start_tag);
    FUZZ_CHECK(owned(read.body) == expected.body);
    if (read.body) FUZZ_CHECK(static_cast<std::size_t>(read.body->data() - message.data()) == expected.body_start);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view message(reinterpret_cast<const char*>(data), size);
    const pelter::ServerMessage read = pelter::read_server_message(message);
    check_no_looser_than_search(read, message);
    if (size <= REFERENCE_LIMIT) check_against_reference(read, message);

    const auto result = pelter::cli_result(message);
    const bool is_result = read.kind == pelter::MessageKind::CliResult && read.whole_start_tag && read.body;
    FUZZ_CHECK(result.has_value() == is_result);
    if (!result) return 0;
    FUZZ_CHECK(result->data() == read.body->data() && result->size() == read.body->size());
    FUZZ_CHECK(result->find("</cliResult>") == std::string_view::npos);
    // Wherever this finds a result, the search of the whole text found one.
    const std::size_t tag = message.find("<cliResult");
    const std::size_t tag_end = message.find('>', tag);
    FUZZ_CHECK(tag_end != std::string_view::npos &&
               message.find("</cliResult>", tag_end + 1) != std::string_view::npos);
    return 0;
}
