#include "read_reply_receiver.hpp"

#include <algorithm>

namespace pelter {
namespace {

constexpr std::string_view CLOSING = "</cliResult>";
// The text before the data and after it is short in any reply; past this it
// is refused rather than held.
constexpr std::size_t MAX_TEXT_AROUND_DATA = 64 * 1024;

Error bad_reply(std::string detail, std::string context = {}) {
    return make_error(ErrorKind::BadReply, std::move(detail), std::move(context));
}

}  // namespace

ReadReplyReceiver::ReadReplyReceiver(const ReplyData& data, std::size_t body_start)
    : data_(data), body_start_(body_start) {
    if (auto begun = data_.begin(); !begun) write_fault_ = std::move(begun.error());
}

std::size_t ReadReplyReceiver::take(std::string_view bytes) {
    if (ended_) return 0;
    const std::size_t zero = bytes.find('\0');
    const std::string_view part = bytes.substr(0, zero);
    utf8_.feed(part);
    take_part(part);
    length_ += part.size();
    write_decoded();
    if (zero == std::string_view::npos) return bytes.size();
    ended_ = true;
    return zero + 1;
}

void ReadReplyReceiver::take_part(std::string_view part) {
    std::size_t at = 0;
    if (part_ == Part::Head) take_head(part, at);
    while (at < part.size()) {
        switch (part_) {
            case Part::Head: return;  // not reached: the head ends inside `part` or with it
            case Part::BeforeData: take_before_data(part[at++]); break;
            case Part::Data: take_data(part, at); break;
            case Part::AfterBracket: take_after_bracket(part[at++]); break;
            case Part::Closed:
            case Part::Overlong: return;
        }
    }
}

void ReadReplyReceiver::take_head(std::string_view part, std::size_t& at) {
    const std::size_t want = body_start_ - text_.size();
    at = std::min(want, part.size());
    text_.append(part.substr(0, at));
    if (text_.size() == body_start_) part_ = Part::BeforeData;
}

bool ReadReplyReceiver::closes_body(char c) {
    // Only the first byte of the closing tag is a "<": a byte that breaks a
    // match can only start a new one.
    if (c == CLOSING[closing_matched_]) ++closing_matched_;
    else closing_matched_ = c == '<' ? 1 : 0;
    return closing_matched_ == CLOSING.size();
}

void ReadReplyReceiver::take_before_data(char c) {
    text_ += c;
    if (closes_body(c)) {
        text_.resize(text_.size() - CLOSING.size());  // finish() closes the body
        part_ = Part::Closed;                         // with no data block: the text says so
        return;
    }
    if (c == ']') bracket_before_data_ = true;
    if (c == '[') part_ = Part::Data;
    else if (text_.size() > body_start_ + MAX_TEXT_AROUND_DATA) part_ = Part::Overlong;
}

void ReadReplyReceiver::take_data(std::string_view part, std::size_t& at) {
    // While the closing tag may be starting, a byte at a time; else up to
    // the next byte that may end the data or start the closing tag.
    if (closing_matched_ == 0) {
        const std::size_t stop = std::min(part.find_first_of("]<", at), part.size());
        decode(part.substr(at, stop - at));
        at = stop;
        if (at == part.size()) return;
    }
    const char c = part[at++];
    if (c == ']') {
        closing_matched_ = 0;
        part_ = Part::AfterBracket;
        return;
    }
    decode(std::string_view(&c, 1));
    // The body closed with no "]" after the "[": the text shows it.
    if (closes_body(c)) part_ = Part::Closed;
}

void ReadReplyReceiver::take_after_bracket(char c) {
    if (c == ']') {
        // The "]" before was the data's, and so is what followed it.
        decode("]");
        decode(pending_);
        pending_.clear();
        closing_matched_ = 0;
        return;
    }
    pending_ += c;
    if (closes_body(c)) {
        text_ += ']';
        part_ = Part::Closed;
    } else if (pending_.size() > MAX_TEXT_AROUND_DATA) {
        part_ = Part::Overlong;
    }
}

void ReadReplyReceiver::decode(std::string_view text) {
    if (text.empty() || write_fault_ || base64_.failed()) return;
    base64_.feed(text);
}

void ReadReplyReceiver::write_decoded() {
    Bytes& decoded = base64_.output();
    if (decoded.empty()) return;
    if (!write_fault_) {
        if (auto written = data_.write(decoded); !written) write_fault_ = std::move(written.error());
    }
    decoded.clear();
}

std::expected<std::string, std::string> ReadReplyReceiver::finish() {
    if (auto valid = utf8_.finish(); !valid) return std::unexpected(std::move(valid.error()));
    if (part_ == Part::Overlong) {
        data_fault_ = bad_reply("more than " + std::to_string(MAX_TEXT_AROUND_DATA) + " bytes around the data block");
        return text_ + "[]" + std::string(CLOSING);
    }
    if (part_ != Part::Closed) return text_;  // the closing tag never came
    text_ += CLOSING;
    const bool data_ended = text_.ends_with("]" + std::string(CLOSING));
    if (!data_ended) {
        // "[" with no "]" after it: a "]" before it makes the data empty.
        if (bracket_before_data_ && !write_fault_) {
            if (auto begun = data_.begin(); !begun) data_fault_ = std::move(begun.error());
        }
        return text_;
    }
    // The message without its data; the data's faults are its own.
    if (auto decoded = base64_.finish(); !decoded && !write_fault_) {
        data_fault_ = bad_reply(std::move(decoded.error()), "base64 decode");
        return text_;
    }
    write_decoded();
    if (write_fault_) data_fault_ = write_fault_;
    return text_;
}

}  // namespace pelter
