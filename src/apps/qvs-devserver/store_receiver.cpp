#include "apps/qvs-devserver/store_receiver.hpp"

#include "apps/qvs-devserver/xml_element.hpp"
#include "pelter/utf8.hpp"

#include <array>
#include <cstdio>
#include <openssl/evp.h>

namespace pelter::devserver {
namespace {

// The head names the skin and the file: it is looked for only this far.
constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;
// After the data only the closing of the request comes.
constexpr std::size_t MAX_TAIL_BYTES = 64 * 1024;
// Decoded bytes go to the file in pieces of this size.
constexpr std::size_t PIECE_BYTES = 768 * 1024;
// Entity names are short: a ";" further than this from its "&" means a bare "&".
constexpr std::size_t MAX_ENTITY_BYTES = 12;

constexpr std::array<std::int8_t, 256> make_values() {
    std::array<std::int8_t, 256> values{};
    for (auto& v : values) v = -1;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return values;
}
constexpr auto VALUES = make_values();

bool is_symbol(char c) { return VALUES[static_cast<unsigned char>(c)] >= 0; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string shown(unsigned char c) {
    if (c >= 0x20 && c < 0x7F) return std::string(1, static_cast<char>(c));
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02X", c);
    return hex;
}

std::string closing_of(const RequestForms& requests) { return "]</" + requests.command.element + ">"; }

}  // namespace

std::optional<StoreHead> find_store_head(const RequestForms& requests, const std::vector<CommandForm>& commands,
                                         std::string_view buffered) {
    const std::string_view start = buffered.substr(0, MAX_HEAD_BYTES);
    const std::string closing = closing_of(requests);
    // A "[" inside a quoted name or an attribute leaves that unterminated in
    // the stand-in below, which then does not parse: the first "[" that
    // gives a whole store request with an empty data block opens the data.
    for (std::size_t at = start.find('['); at != std::string_view::npos; at = start.find('[', at + 1)) {
        std::string text(start.substr(0, at + 1));
        const std::size_t head_size = text.size();
        text += closing;
        auto request = parse_request(requests, text);
        if (!request || request->kind != RequestKind::Command) continue;
        auto command = parse_command(commands, request->command);
        if (!command || command->kind != CommandKind::StoreSkinFile || !command->data.empty()) continue;
        text.resize(head_size);
        return StoreHead{std::move(text)};
    }
    return std::nullopt;
}

StoreReceiver::StoreReceiver(SkinStore& store, const RequestForms& requests, const std::vector<CommandForm>& commands,
                             StoreHead head, std::uint64_t max_file_bytes)
    : store_(store), requests_(requests), commands_(commands), head_(std::move(head)), max_file_bytes_(max_file_bytes) {
    // The head parsed whole before: its skin and file are known.
    auto request = parse_request(requests_, head_.text + closing_of(requests_));
    auto command = parse_command(commands_, request->command);
    auto upload = begin_skin_file_upload(store_, command->strings[0], command->strings[1]);
    if (upload) upload_.emplace(std::move(*upload));
    else upload_error_ = std::move(upload.error());
    piece_.reserve(PIECE_BYTES + 3);
}

std::size_t StoreReceiver::take(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size() && !ended_) {
        if (part_ == Part::Data && quantum_fill_ == 0 && padding_ == 0 && !base64_fault_ && !too_large_) {
            // Runs of plain symbols, the bulk of any store, in whole quanta at once.
            std::size_t run = 0;
            while (at + run < bytes.size() && is_symbol(bytes[at + run])) ++run;
            run = run / 4 * 4;
            if (run >= 4) {
                const std::size_t was = piece_.size();
                piece_.resize(was + run / 4 * 3);
                EVP_DecodeBlock(piece_.data() + was, reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                static_cast<int>(run));
                symbols_ += run;
                data_bytes_ += run;
                file_bytes_ += run / 4 * 3;
                last_ = static_cast<unsigned char>(bytes[at + run - 1]);
                last_offset_ = symbols_ - 1;
                at += run;
                if (file_bytes_ > max_file_bytes_) too_large_ = true;
                if (piece_.size() >= PIECE_BYTES || too_large_) flush_piece();
                continue;
            }
        }
        const char c = bytes[at++];
        if (c == '\0') {
            ended_ = true;
            break;
        }
        switch (part_) {
            case Part::Data: take_data_byte(c); break;
            case Part::Entity: take_entity_byte(c); break;
            case Part::Tail:
                if (tail_.size() < MAX_TAIL_BYTES) tail_ += c;
                else too_large_ = true;
                break;
            case Part::Skipping: break;
        }
        if (piece_.size() >= PIECE_BYTES || too_large_) flush_piece();
    }
    return at;
}

void StoreReceiver::take_data_byte(char c) {
    if (c == '<') {  // the element's content ends before its data block does
        part_ = Part::Tail;
        tail_ += c;
    } else if (c == '&') {
        part_ = Part::Entity;
        entity_.assign(1, c);
    } else {
        take_decoded(c);
    }
}

// An entity is decoded as a whole message's content would be; a fault in it
// is the request's, and the rest of the data is only looked through.
void StoreReceiver::take_entity_byte(char c) {
    if (c != ';' && c != '<' && entity_.size() <= MAX_ENTITY_BYTES) {
        entity_ += c;
        if (entity_.size() <= MAX_ENTITY_BYTES) return;
    }
    part_ = Part::Data;
    if (c == ';') {
        entity_ += c;
        auto decoded = decode_xml_text(entity_);
        if (!decoded) {
            if (!xml_fault_) xml_fault_ = decoded.error();
            return;
        }
        for (const char d : *decoded) {
            if (part_ != Part::Data) break;
            take_decoded(d);
        }
        return;
    }
    if (!xml_fault_) xml_fault_ = "malformed request: bare &";
    // What followed the "&" is data again, looked through for the end.
    const std::string after = entity_.substr(1);
    for (const char d : after)
        if (part_ == Part::Data) take_data_byte(d);
    if (part_ == Part::Data) take_data_byte(c);
    else if (part_ == Part::Tail) tail_ += c;
}

void StoreReceiver::take_decoded(char c) {
    if (c == ']') {
        part_ = Part::Tail;
        data_closed_ = true;
        return;
    }
    ++data_bytes_;
    if (is_space(c) || xml_fault_ || base64_fault_ || too_large_) return;
    feed_symbol(static_cast<unsigned char>(c));
}

void StoreReceiver::feed_symbol(unsigned char c) {
    const std::uint64_t offset = symbols_++;
    if (c == '=') {
        ++padding_;
        return;
    }
    if (VALUES[c] < 0) {
        base64_fault_ = "invalid character '" + shown(c) + "' at offset " + std::to_string(offset);
        return;
    }
    if (padding_ > 0) {
        base64_fault_ = "invalid padding";
        return;
    }
    last_ = c;
    last_offset_ = offset;
    quantum_ = (quantum_ << 6) | static_cast<std::uint32_t>(VALUES[c]);
    if (++quantum_fill_ < 4) return;
    piece_.push_back(static_cast<std::uint8_t>(quantum_ >> 16));
    piece_.push_back(static_cast<std::uint8_t>(quantum_ >> 8));
    piece_.push_back(static_cast<std::uint8_t>(quantum_));
    quantum_ = 0;
    quantum_fill_ = 0;
    file_bytes_ += 3;
    if (file_bytes_ > max_file_bytes_) too_large_ = true;
}

// Writes the decoded piece; a store that has failed already writes nothing
// more, and its file goes.
void StoreReceiver::flush_piece() {
    const bool failed = too_large_ || base64_fault_ || xml_fault_ || write_fault_;
    if (upload_ && !failed && !piece_.empty())
        if (auto written = upload_->file.write(piece_); !written) write_fault_ = written.error();
    if (too_large_ || write_fault_) upload_.reset();
    piece_.clear();
}

std::optional<std::string> StoreReceiver::base64_fault_at_end() const {
    if (base64_fault_) return base64_fault_;
    if (symbols_ % 4 != 0) return "invalid length";
    if (padding_ > 2) return "invalid padding";
    const unsigned unused_mask = padding_ == 1 ? 0x03 : padding_ == 2 ? 0x0F : 0;
    if (static_cast<unsigned>(VALUES[last_]) & unused_mask)
        return "invalid last symbol '" + shown(last_) + "' at offset " + std::to_string(last_offset_);
    return std::nullopt;
}

StoreOutcome StoreReceiver::finish() {
    StoreOutcome outcome;
    outcome.data_bytes = data_bytes_;
    outcome.text = head_.text;
    if (too_large_) {
        outcome.too_large = true;
        return outcome;
    }
    // The message as it would be without its data, checked as any request.
    outcome.text += (data_closed_ ? "]" : "") + tail_;
    const bool content_closed = part_ == Part::Tail;
    if (xml_fault_ && content_closed && is_valid_utf8(outcome.text)) {
        outcome.request = std::unexpected(RequestError{salvage_request_id(requests_, head_.text), *xml_fault_});
        return outcome;
    }
    outcome.request = parse_request(requests_, outcome.text);
    if (!outcome.request) return outcome;
    outcome.command = parse_command(commands_, outcome.request->command);
    if (!outcome.command) return outcome;
    // The last symbols left in the quantum, completed by the padding.
    if (auto fault = base64_fault_at_end(); fault) {
        outcome.stored = std::unexpected("invalid base64: " + *fault);
        return outcome;
    }
    if (quantum_fill_ > 0) {
        for (std::uint64_t i = 0; i < padding_; ++i) quantum_ <<= 6;
        const std::uint8_t bytes[] = {static_cast<std::uint8_t>(quantum_ >> 16),
                                      static_cast<std::uint8_t>(quantum_ >> 8)};
        piece_.insert(piece_.end(), bytes, bytes + (3 - padding_));
    }
    flush_piece();
    if (!upload_) {
        outcome.stored = std::unexpected(write_fault_ ? *write_fault_ : upload_error_);
        return outcome;
    }
    SkinFileUpload upload = std::move(*upload_);
    upload_.reset();
    outcome.stored = finish_skin_file_upload(store_, std::move(upload));
    return outcome;
}

}  // namespace pelter::devserver
