#include "pelter/base64.hpp"

#include "pelter/text.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>

namespace pelter {
namespace {

// A job thread left running at exit (the job owner waits for its jobs only
// a short while) may still be coding while the process exits; OpenSSL's own
// atexit clean-up must not free state it uses.
void init_openssl() {
    static std::once_flag once;
    std::call_once(once, [] { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); });
}

// Input bytes per EVP call: a multiple of 3 that keeps int lengths small.
constexpr std::size_t ENCODE_CHUNK = 3 * 16 * 1024;
// Base64 characters per EVP decode call: a multiple of 4.
constexpr std::size_t DECODE_CHUNK = 4 * 1024;
// Base64 characters per block decoded straight from the text: a multiple of 4.
constexpr std::size_t CLEAN_BLOCK = 64 * 1024;

constexpr std::array<std::int8_t, 256> make_values() {
    std::array<std::int8_t, 256> values{};
    for (auto& v : values) v = -1;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return values;
}
constexpr auto VALUES = make_values();

std::string shown(unsigned char c) {
    if (c >= 0x20 && c < 0x7F) return std::string(1, static_cast<char>(c));
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02X", c);
    return hex;
}

// Checks and decodes Base64 fed one character at a time; full chunks go to
// EVP straight into the output.
class Decoder {
public:
    explicit Decoder(std::size_t text_size) { out_.reserve(text_size / 4 * 3 + 3); }

    // The bytes decoded so far; a caller that decodes in pieces takes them out.
    Bytes& output() noexcept { return out_; }

    // Decodes the symbols held when they make whole quanta, so that the next
    // block can go to EVP straight from the text again.
    void flush_whole_quanta() {
        if (padding_ == 0 && filled_ % 4 == 0) flush(filled_);
    }

    // Returns an error text for a fault at this character.
    std::expected<void, std::string> feed(unsigned char c) {
        const std::size_t offset = count_++;
        if (c == '=') {
            ++padding_;
            return {};
        }
        if (VALUES[c] < 0)
            return std::unexpected("invalid character '" + shown(c) + "' at offset " + std::to_string(offset));
        if (padding_ > 0) return std::unexpected(std::string("invalid padding"));
        last_ = c;
        last_offset_ = offset;
        chunk_[filled_++] = static_cast<char>(c);
        if (filled_ == chunk_.size()) flush(filled_);
        return {};
    }

    // Takes the leading run of alphabet symbols of `text` (none after a "="),
    // in bulk; returns how many bytes it took.
    std::size_t feed_symbols(std::string_view text) {
        if (padding_ > 0) return 0;
        std::size_t taken = 0;
        while (taken < text.size()) {
            const std::size_t room = std::min(chunk_.size() - filled_, text.size() - taken);
            std::size_t k = 0;
            while (k < room && VALUES[static_cast<unsigned char>(text[taken + k])] >= 0) {
                chunk_[filled_ + k] = text[taken + k];
                ++k;
            }
            if (k > 0) {
                filled_ += k;
                count_ += k;
                last_ = static_cast<unsigned char>(text[taken + k - 1]);
                last_offset_ = count_ - 1;
                taken += k;
            }
            if (filled_ == chunk_.size()) flush(filled_);
            if (k < room) break;
        }
        return taken;
    }

    // Decodes a leading block of `text` straight from it, without copying it
    // symbol by symbol first, when the block is plainly clean: whole quanta,
    // no "=" (which EVP would take for a zero symbol), a symbol at both ends
    // (so EVP trims nothing) and no other stray byte, which EVP refuses.
    // The last quantum, where any padding is, is always left out. Returns the
    // bytes taken; 0 leaves the block to the careful path, which names any
    // fault.
    std::size_t decode_clean_block(std::string_view text) {
        if (padding_ > 0 || filled_ != 0 || text.size() <= 4) return 0;
        const std::string_view block = text.substr(0, std::min(CLEAN_BLOCK, (text.size() - 1) / 4 * 4));
        if (block.empty() || !is_symbol(block.front()) || !is_symbol(block.back()) ||
            block.find('=') != std::string_view::npos)
            return 0;
        const std::size_t at = out_.size();
        out_.resize(at + block.size() / 4 * 3);
        if (EVP_DecodeBlock(out_.data() + at, reinterpret_cast<const unsigned char*>(block.data()),
                            static_cast<int>(block.size())) < 0) {
            out_.resize(at);
            return 0;
        }
        count_ += block.size();
        last_ = static_cast<unsigned char>(block.back());
        last_offset_ = count_ - 1;
        return block.size();
    }

    std::expected<Bytes, std::string> finish() {
        if (count_ % 4 != 0) return std::unexpected(std::string("invalid length"));
        // feed() lets no symbol follow a "=", so all of them end the text.
        if (padding_ > 2) return std::unexpected(std::string("invalid padding"));
        // With one "=" the last symbol's two low bits are unused, with two its four.
        const unsigned unused_mask = padding_ == 1 ? 0x03 : padding_ == 2 ? 0x0F : 0;
        if (static_cast<unsigned>(VALUES[last_]) & unused_mask)
            return std::unexpected("invalid last symbol '" + shown(last_) + "' at offset " +
                                   std::to_string(last_offset_));
        // Complete the final quantum with "A"s (zero bits) and drop the extra bytes.
        for (std::size_t i = 0; i < padding_; ++i) chunk_[filled_++] = 'A';
        flush(filled_);
        out_.resize(out_.size() - padding_);
        return std::move(out_);
    }

private:
    static bool is_symbol(char c) { return VALUES[static_cast<unsigned char>(c)] >= 0; }

    void flush(std::size_t length) {
        if (length == 0) return;
        const std::size_t at = out_.size();
        out_.resize(at + length / 4 * 3);
        EVP_DecodeBlock(out_.data() + at, reinterpret_cast<const unsigned char*>(chunk_.data()),
                        static_cast<int>(length));
        filled_ = 0;
    }

    Bytes out_;
    std::array<char, DECODE_CHUNK> chunk_{};
    std::size_t filled_ = 0;
    std::size_t count_ = 0;
    std::size_t padding_ = 0;
    unsigned char last_ = 'A';
    std::size_t last_offset_ = 0;
};

// Byte length of the UTF-8 white-space character at text[i], or 0.
std::size_t white_space_length(std::string_view text, std::size_t i) {
    const std::string_view rest = text.substr(i, 3);
    for (std::size_t length = 1; length <= rest.size(); ++length)
        if (trim(rest.substr(0, length)).empty()) return length;
    return 0;
}

}  // namespace

std::size_t base64_encoded_size(std::size_t byte_count) { return (byte_count + 2) / 3 * 4; }

void base64_encode_append(std::span<const std::uint8_t> bytes, std::string& out) {
    init_openssl();
    std::size_t at = out.size();
    out.resize(at + base64_encoded_size(bytes.size()));
    for (std::size_t done = 0; done < bytes.size(); done += ENCODE_CHUNK) {
        const std::size_t length = std::min(ENCODE_CHUNK, bytes.size() - done);
        // EVP writes a closing NUL after the text: it lands on the next
        // chunk's first byte or on the string's own terminator.
        at += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                                                       bytes.data() + done, static_cast<int>(length)));
    }
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    base64_encode_append(bytes, out);
    return out;
}

// Runs of valid symbols go to the decoder in bulk; any other byte is looked
// at alone: white space is skipped when asked, everything else is the
// decoder's to accept or name as the fault.
struct Base64Stream::State {
    explicit State(std::size_t text_size, bool skip) : decoder(text_size), skip_white_space(skip) {}

    // Decodes `text` up to its end, or (unless it is the last text) up to a
    // byte that may start a white-space character of several bytes whose
    // rest has not come: gives the bytes taken.
    std::size_t decode(std::string_view text, bool last) {
        std::size_t i = 0;
        // Until the first block that is not plainly clean, whole blocks go to
        // EVP straight from the text; text with white space in it takes the
        // careful path from there on.
        bool clean = true;
        while (i < text.size() && !fault) {
            if (clean) {
                const std::size_t taken = decoder.decode_clean_block(text.substr(i));
                i += taken;
                if (taken > 0) continue;
                clean = false;
            }
            i += decoder.feed_symbols(text.substr(i));
            if (i == text.size()) break;
            const auto c = static_cast<unsigned char>(text[i]);
            if (skip_white_space && VALUES[c] < 0 && c != '=') {
                if (!last && c >= 0x80 && text.size() - i < 3) return i;
                if (const std::size_t length = white_space_length(text, i)) {
                    i += length;
                    continue;
                }
            }
            if (auto fed = decoder.feed(c); !fed) fault = std::move(fed.error());
            ++i;
        }
        return text.size();
    }

    Decoder decoder;
    bool skip_white_space;
    std::string carry;  // the start of a character the last piece ended in
    std::optional<std::string> fault;
};

Base64Stream::Base64Stream() : state_(std::make_unique<State>(0, true)) { init_openssl(); }
Base64Stream::Base64Stream(Base64Stream&&) noexcept = default;
Base64Stream& Base64Stream::operator=(Base64Stream&&) noexcept = default;
Base64Stream::~Base64Stream() = default;

void Base64Stream::feed(std::string_view text) {
    State& s = *state_;
    if (!s.carry.empty()) {
        // The carried bytes with enough of this piece to finish their character.
        const std::string joined = s.carry + std::string(text.substr(0, 3));
        const std::size_t taken = s.decode(joined, false);
        if (taken < s.carry.size()) {
            s.carry = joined.substr(taken);
            return;
        }
        text.remove_prefix(taken - s.carry.size());
        s.carry.clear();
    }
    s.decoder.flush_whole_quanta();
    s.carry = text.substr(s.decode(text, false));
}

Bytes& Base64Stream::output() noexcept { return state_->decoder.output(); }

bool Base64Stream::failed() const noexcept { return state_->fault.has_value(); }

std::expected<void, std::string> Base64Stream::finish() {
    State& s = *state_;
    if (!s.carry.empty()) s.decode(std::exchange(s.carry, {}), true);
    if (s.fault) return std::unexpected(*s.fault);
    auto rest = s.decoder.finish();
    if (!rest) return std::unexpected(std::move(rest.error()));
    s.decoder.output() = std::move(*rest);
    return {};
}

namespace {

std::expected<Bytes, std::string> decode(std::string_view text, bool skip_white_space) {
    init_openssl();
    Base64Stream::State state(text.size(), skip_white_space);
    state.decode(text, true);
    if (state.fault) return std::unexpected(std::move(*state.fault));
    return state.decoder.finish();
}

}  // namespace

std::expected<Bytes, std::string> base64_decode(std::string_view text) { return decode(text, false); }

std::expected<Bytes, std::string> base64_decode_ignoring_white_space(std::string_view text) {
    return decode(text, true);
}

}  // namespace pelter
