// A read's result message taken in as it arrives: the Base64 of its data
// block is decoded a piece at a time into the read's ReplyData, and the rest
// of the message is kept, so that the message without its data can be read
// as any reply is. Memory stays at a piece or two, whatever the file's size.
//
// What the whole message would give is kept exactly: the data block runs
// from the body's first "[" to its last "]" (the body ending at the first
// closing tag), its white space is skipped, and the message must be UTF-8.
// The message without its data keeps the faults of its shape (no closing
// tag, no data block, no "]"), which the reply's reader then names as for a
// whole message; the data's own faults (Base64, writing) are data_fault().
#pragma once

#include "pelter/base64.hpp"
#include "pelter/error.hpp"
#include "pelter/reply_data.hpp"
#include "pelter/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pelter {

class ReadReplyReceiver {
public:
    // The message's bytes start with a cliResult start tag that ends at
    // `body_start`; `data` takes its data.
    ReadReplyReceiver(const ReplyData& data, std::size_t body_start);

    // Takes bytes of the message, from its first on; returns how many it
    // took, fewer than given once the message's zero byte is among them
    // (taken too): the rest belongs to the next message.
    std::size_t take(std::string_view bytes);
    bool ended() const noexcept { return ended_; }
    // The message's length so far, its zero byte aside.
    std::uint64_t length() const noexcept { return length_; }

    // Once ended: the message without its data's text ("[]" in its place),
    // or, as for a whole message, why it is not UTF-8.
    std::expected<std::string, std::string> finish();
    // Why the data cannot be used, once finished; none when it can, or when
    // the message's shape already says what is wrong.
    const std::optional<Error>& data_fault() const noexcept { return data_fault_; }

private:
    enum class Part {
        Head,          // the start tag
        BeforeData,    // the body before its first "["
        Data,          // the Base64 text
        AfterBracket,  // after a "]", which is the data's end unless another follows
        Closed,        // after the body's closing tag
        Overlong,      // the text around the data is longer than it is allowed to be
    };
    void take_part(std::string_view part);
    void take_head(std::string_view part, std::size_t& at);
    void take_before_data(char c);
    void take_data(std::string_view part, std::size_t& at);
    void take_after_bracket(char c);
    // Whether `c` completes the body's closing tag.
    bool closes_body(char c);
    void decode(std::string_view text);
    void write_decoded();

    const ReplyData& data_;
    std::size_t body_start_;
    Part part_ = Part::Head;
    bool ended_ = false;
    std::uint64_t length_ = 0;
    Utf8Stream utf8_;
    Base64Stream base64_;
    std::string text_;     // the message up to its data, its "[" included
    std::string pending_;  // after a "]": the data's, if another "]" follows
    std::size_t closing_matched_ = 0;
    bool bracket_before_data_ = false;  // a "]" before the "[": the data may be empty
    std::optional<Error> write_fault_;
    std::optional<Error> data_fault_;
};

}  // namespace pelter
