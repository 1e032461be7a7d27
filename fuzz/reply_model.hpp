// The stream a peer sent, read message by message the way the client's
// framing must deliver it, for the targets that check the reply loops.
#pragma once

#include "utf8_reference.hpp"

#include "pelter/error.hpp"

#include <algorithm>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace fuzz {

// A result as the model states it: its error as the text users see.
template <class T>
std::expected<T, std::string> shown(const std::expected<T, pelter::Error>& result) {
    if (!result) return std::unexpected(pelter::error_text(result.error()));
    return *result;
}

struct ModelMessage {
    std::string_view text;             // the zero-terminated piece of the stream
    std::optional<std::string> error;  // what receive_message must report instead, if anything
};

class MessageModel {
public:
    MessageModel(std::string_view stream, std::size_t max_reply) : rest_(stream), max_reply_(max_reply) {}

    // The next message, or absent when the stream ends (the connection
    // closes). A message over the size limit is an error that ends the
    // stream: it comes again for every later call.
    std::optional<ModelMessage> next() {
        if (too_large_) return ModelMessage{{}, too_large_};
        const std::size_t zero = rest_.find('\0');
        if (std::min(zero, rest_.size()) > max_reply_) {
            too_large_ = "read: reply larger than " + std::to_string(max_reply_) + " bytes";
            return ModelMessage{{}, too_large_};
        }
        if (zero == std::string_view::npos) {
            closed_ = true;
            return std::nullopt;
        }
        ModelMessage message{rest_.substr(0, zero), std::nullopt};
        rest_.remove_prefix(zero + 1);
        if (const auto fault = first_utf8_fault(message.text)) message.error = "utf8: " + utf8_fault_text(*fault);
        return message;
    }

    // Whether the session has failed for good: the stream ended, or a
    // message was over the limit. Nothing is sent after that.
    bool ended() const { return closed_ || too_large_.has_value(); }

private:
    std::string_view rest_;
    std::size_t max_reply_;
    bool closed_ = false;
    std::optional<std::string> too_large_;
};

inline bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace fuzz
