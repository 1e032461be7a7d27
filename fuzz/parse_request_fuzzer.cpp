// The development server's request reader: parse_request, salvage_request_id
// and the XML reader under them, on any message a client might send.
#include "fuzz_check.hpp"
#include "utf8_reference.hpp"

#include "apps/qvs-devserver/request_forms.hpp"
#include "apps/qvs-devserver/xml_element.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

constexpr std::size_t MAX_ID_BYTES = 32;

const pelter::devserver::RequestForms& forms() {
    static const auto revealed = [] {
        auto forms = pelter::devserver::reveal_request_forms();
        FUZZ_CHECK(forms.has_value());
        return std::move(*forms);
    }();
    return revealed;
}

bool is_utf8(std::string_view text) { return !fuzz::first_utf8_fault(text); }

bool is_usable_id(std::string_view id) { return !id.empty() && id.size() <= MAX_ID_BYTES; }

// A salvaged id is plain decimal digits, written as such in the message.
void check_salvaged(std::string_view message) {
    const auto id = pelter::devserver::salvage_request_id(forms(), message);
    if (!id) return;
    FUZZ_CHECK(is_usable_id(*id));
    FUZZ_CHECK(id->find_first_not_of("0123456789") == std::string::npos);
    FUZZ_CHECK(message.find(forms().id_attribute + "=\"" + *id + "\"") != std::string_view::npos);
}

void check_request(std::string_view message) {
    const auto request = pelter::devserver::parse_request(forms(), message);
    if (!request) {
        if (request.error().id) FUZZ_CHECK(is_usable_id(*request.error().id));
        return;
    }
    // Only UTF-8 is accepted, and entity decoding keeps it UTF-8.
    FUZZ_CHECK(is_utf8(message));
    FUZZ_CHECK(is_usable_id(request->id));
    FUZZ_CHECK(is_utf8(request->id) && is_utf8(request->user) && is_utf8(request->password) &&
               is_utf8(request->command));
}

void check_element(std::string_view message) {
    const auto element = pelter::devserver::parse_xml_element(message);
    if (!element || !is_utf8(message)) return;
    FUZZ_CHECK(!element->name.empty() && is_utf8(element->name));
    FUZZ_CHECK(element->attributes.size() <= pelter::devserver::MAX_ATTRIBUTES);
    for (std::size_t i = 0; i < element->attributes.size(); ++i) {
        const auto& [name, value] = element->attributes[i];
        FUZZ_CHECK(!name.empty() && is_utf8(name) && is_utf8(value));
        FUZZ_CHECK(pelter::devserver::find_attribute(*element, name) == &value);
    }
    if (element->content) FUZZ_CHECK(is_utf8(*element->content));
}

// Escaping a decoded text again and decoding it gives the same text.
void check_text_decoding(std::string_view text) {
    const auto decoded = pelter::devserver::decode_xml_text(text);
    if (!decoded) return;
    const auto again = pelter::devserver::decode_xml_text(pelter::devserver::attribute_escaped(*decoded));
    FUZZ_CHECK(again && *again == *decoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view message(reinterpret_cast<const char*>(data), size);
    check_salvaged(message);
    check_request(message);
    check_element(message);
    check_text_decoding(message);
    return 0;
}
