/*
 * Reads three request templates into forms and parses client messages against them. A template
 * attribute with the value "{}" is a field for the client to fill; one with another value is fixed
 * and must arrive unchanged. reveal_request_forms comes first, as the other functions need its
 * forms and the id attribute it finds. A refused message yields an error with the request's id
 * where one could be read.
 */
#include "apps/qvs-devserver/request_forms.hpp"

#include "obfuscate.hpp"
#include "pelter/utf8.hpp"
#include "stored_words.hpp"

namespace pelter::devserver {
namespace {

constexpr std::string_view PLACEHOLDER = "{}";
constexpr std::size_t MAX_ID_BYTES = 32;

// `expected_fields` counts the content placeholder too: the command's 2 are one attribute and the
// content. At least one must be an attribute, because the id is taken from the first.
std::expected<RequestForm, std::string> read_form(RequestKind kind, StoredWord word, std::size_t expected_fields) {
    auto element = parse_xml_element(reveal(word));
    if (!element) return std::unexpected("request template: " + element.error());
    RequestForm form{kind, element->name, {}, {}, false};
    for (auto& [name, value] : element->attributes) {
        if (value == PLACEHOLDER) form.fields.push_back(name);
        else form.fixed.emplace_back(name, value);
    }
    if (element->content) {
        if (*element->content != PLACEHOLDER) return std::unexpected("request template: fixed content");
        form.content_field = true;
    }
    if (form.fields.size() + (form.content_field ? 1 : 0) != expected_fields || form.fields.empty())
        return std::unexpected("request template: unexpected placeholders in " + form.element);
    return form;
}

// A plain text search that works on messages that do not parse. Only a run of digits closed by a
// quote counts: after the marker, 17" gives 17, while 17x gives nothing. The scan stops at 33
// digits, one over the limit, which is enough to refuse a longer run.
std::optional<std::string> salvage_id(std::string_view message, std::string_view id_attribute) {
    const std::string marker = std::string(id_attribute) + "=\"";
    const std::size_t at = message.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t start = at + marker.size();
    std::size_t end = start;
    while (end < message.size() && end - start <= MAX_ID_BYTES && message[end] >= '0' && message[end] <= '9') ++end;
    if (end == start || end >= message.size() || message[end] != '"' || end - start > MAX_ID_BYTES) return std::nullopt;
    return std::string(message.substr(start, end - start));
}

const RequestForm* form_of(const RequestForms& forms, std::string_view element) {
    for (const RequestForm* form : {&forms.opening, &forms.login, &forms.command})
        if (form->element == element) return form;
    return nullptr;
}

}  // namespace

std::expected<RequestForms, std::string> reveal_request_forms() {
    auto opening = read_form(RequestKind::Opening, REQ_OPENING, 1);
    if (!opening) return std::unexpected(opening.error());
    auto login = read_form(RequestKind::Login, REQ_LOGIN, 3);
    if (!login) return std::unexpected(login.error());
    auto command = read_form(RequestKind::Command, REQ_CLI, 2);
    if (!command) return std::unexpected(command.error());
    // read_form compares only totals, so the layout is checked here: parse_request reads values[1]
    // and values[2] of a login and the content of a command.
    if (login->fields.size() != 3 || !command->content_field)
        return std::unexpected("request template: unexpected layout");
    RequestForms forms{std::move(*opening), std::move(*login), std::move(*command), {}};
    forms.id_attribute = forms.opening.fields.front();
    return forms;
}

std::optional<std::string> salvage_request_id(const RequestForms& forms, std::string_view message) {
    return salvage_id(message, forms.id_attribute);
}

std::expected<Request, RequestError> parse_request(const RequestForms& forms, std::string_view message) {
    // Nothing is parsed yet, so the id can only come from the text search.
    if (!is_valid_utf8(message))
        return std::unexpected(
            RequestError{salvage_id(message, forms.id_attribute), "malformed request: invalid UTF-8"});
    auto element = parse_xml_element(message);
    if (!element) return std::unexpected(RequestError{salvage_id(message, forms.id_attribute), element.error()});

    const std::string* id_value = find_attribute(*element, forms.id_attribute);
    std::optional<std::string> id;
    // Unlike salvage_id this accepts any characters, within the same 32 bytes.
    if (id_value && !id_value->empty() && id_value->size() <= MAX_ID_BYTES) id = *id_value;
    auto fail = [&](std::string text) { return std::unexpected(RequestError{id, std::move(text)}); };

    const RequestForm* form = form_of(forms, element->name);
    if (!form) return fail("unknown request");
    if (!id) return fail("missing or bad request id");
    // Attributes that the form does not know are ignored.
    for (const auto& [name, value] : form->fixed) {
        const std::string* sent = find_attribute(*element, name);
        if (!sent || *sent != value) return fail("unsupported value of attribute " + name);
    }
    std::vector<std::string> values;
    for (const std::string& name : form->fields) {
        const std::string* sent = find_attribute(*element, name);
        if (!sent) return fail("missing attribute " + name);
        values.push_back(*sent);
    }
    if (form->content_field && !element->content) return fail("request without content");

    Request request{form->kind, *id, {}, {}, {}};
    if (form->kind == RequestKind::Login) {
        // `values` follows the order of form->fields, so the login template must keep user and
        // password as its second and third placeholders.
        request.user = std::move(values[1]);
        request.password = std::move(values[2]);
    }
    if (form->content_field) request.command = std::move(*element->content);
    return request;
}

}  // namespace pelter::devserver
