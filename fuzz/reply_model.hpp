// The stream a peer sent, read message by message the way the client's
// framing must deliver it, for the targets that check the reply loops.
#pragma once

#include "utf8_reference.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace fuzz {

struct ModelMessage {
    std::string_view text;              // the zero-terminated piece of the stream
    std::optional<std::string> error;   // what receive_message must report instead, if anything
};

class MessageModel {
public:
    explicit MessageModel(std::string_view stream) : rest_(stream) {}

    // The next message, or absent when the stream ends (the connection closes).
    std::optional<ModelMessage> next() {
        const std::size_t zero = rest_.find('\0');
        if (zero == std::string_view::npos) return std::nullopt;
        ModelMessage message{rest_.substr(0, zero), std::nullopt};
        rest_.remove_prefix(zero + 1);
        if (const auto fault = first_utf8_fault(message.text))
            message.error = "utf8: " + utf8_fault_text(*fault);
        return message;
    }

private:
    std::string_view rest_;
};

inline bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// The error text a reply carries: what follows errorText=" up to the next quote.
inline std::optional<std::string> carried_error(std::string_view reply) {
    constexpr std::string_view attribute = "errorText=\"";
    const std::size_t at = reply.find(attribute);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t open = at + attribute.size();
    const std::size_t close = reply.find('"', open);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(reply.substr(open, close - open));
}

}  // namespace fuzz
