// A second reader of a server message, built another way than the library's
// (regular expressions over a copy in which every byte of 0x80 and above
// stands as a letter), for the targets that check which message is whose.
// Its expressions recurse once per character: keep its messages short.
#pragma once

#include <optional>
#include <regex>
#include <string>
#include <string_view>

namespace fuzz {

struct ReferenceReading {
    std::string name;  // of the first element; empty when there is none
    std::optional<std::string> id;
    std::optional<std::string> error_text;
    bool whole_start_tag = false;
    std::optional<std::string> body;
    std::size_t body_start = 0;  // offset of the body in the message
};

inline ReferenceReading reference_reading(std::string_view message) {
    using Flags = std::regex_constants::match_flag_type;
    constexpr Flags at_start = std::regex_constants::match_continuous;
    static const std::regex declaration_or_comment(R"re(^(<\?[\s\S]*?\?>|<!--[\s\S]*?-->))re");
    static const std::regex element_name(R"re(^<([A-Za-z0-9_:.\-]+)(?=[ \t\r\n>]|/>|$))re");
    static const std::regex attribute(R"re(^[ \t\r\n]+([A-Za-z0-9_:.\-]+)="([^"]*)")re");
    static const std::regex tag_end(R"re(^[ \t\r\n]*(/?>))re");

    std::string text(message);
    for (char& c : text)
        if (static_cast<unsigned char>(c) >= 0x80) c = 'a';
    ReferenceReading read;
    std::size_t at = 0;
    std::smatch match;
    const auto match_here = [&](const std::regex& pattern) {
        return std::regex_search(text.cbegin() + static_cast<std::ptrdiff_t>(at), text.cend(), match, pattern,
                                 at_start);
    };
    while (true) {
        at = text.find('<', at);
        if (at == std::string::npos) return read;
        if (!text.compare(at, 2, "<?") || !text.compare(at, 4, "<!--")) {
            if (!match_here(declaration_or_comment)) return read;
            at += static_cast<std::size_t>(match.length(0));
            continue;
        }
        break;
    }
    if (!match_here(element_name)) return read;
    read.name = std::string(message.substr(at + 1, static_cast<std::size_t>(match.length(1))));
    at += static_cast<std::size_t>(match.length(0));
    while (match_here(attribute)) {
        const std::string name = match.str(1);
        std::string value(message.substr(at + static_cast<std::size_t>(match.position(2)),
                                         static_cast<std::size_t>(match.length(2))));
        at += static_cast<std::size_t>(match.length(0));
        std::optional<std::string>* part = name == "id" ? &read.id : name == "errorText" ? &read.error_text : nullptr;
        if (!part) continue;
        if (*part) {
            if (part == &read.id) read.id.reset();
            return read;
        }
        *part = std::move(value);
    }
    if (!match_here(tag_end)) return read;
    read.whole_start_tag = true;
    if (match.str(1) == "/>") return read;
    read.body_start = at + static_cast<std::size_t>(match.length(0));
    const std::size_t close = message.find("</" + read.name + ">", read.body_start);
    if (close != std::string_view::npos)
        read.body = std::string(message.substr(read.body_start, close - read.body_start));
    return read;
}

}  // namespace fuzz
