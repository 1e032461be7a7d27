// A reader for the one-element XML messages of the protocol: an element with
// attributes, either empty or holding text (no nested elements).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelter::devserver {

struct XmlElement {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;  // decoded values, in order
    std::optional<std::string> content;                           // decoded; absent for <x/>
};

// A request has a handful of attributes; more than this are refused
// unread.
inline constexpr std::size_t MAX_ATTRIBUTES = 64;

// Accepts an optional XML declaration and white space around the element,
// and at most MAX_ATTRIBUTES attributes.
std::expected<XmlElement, std::string> parse_xml_element(std::string_view message);

const std::string* find_attribute(const XmlElement& element, std::string_view name);

// Decodes the five standard entities and numeric character references.
std::expected<std::string, std::string> decode_xml_text(std::string_view text);

// The least escaping that keeps a double-quoted attribute value well-formed:
// the client shows error texts without decoding entities.
std::string attribute_escaped(std::string_view text);

}  // namespace pelter::devserver
