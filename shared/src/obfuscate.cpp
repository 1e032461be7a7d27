/*
 * Turns stored words back into text by XOR with a 32-byte key and fills the "{}" holes of template
 * words. The first call that needs the key derives it from KEY_TEXT under a once-flag; later calls
 * only read the slot. reveal_format builds on reveal, so a template's own text is checked as UTF-8
 * before its holes are filled, while the inserted values are not checked.
 */
#include "obfuscate.hpp"

#include "stored_words.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace pelter {
namespace {

// A trivially destructible slot: worker threads still running while the
// process exits can read it after static destruction has begun.
Key key_slot;
std::once_flag key_once;

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        // The smallest code point that needs this length. A lower result is an overlong form: C0
        // 80 decodes to 0, below 0x80, and is refused.
        char32_t min = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            min = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            min = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            min = 0x10000;
        } else return false;
        if (i + length > text.size()) return false;
        // The shift leaves just the lead byte's payload bits: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four.
        char32_t code = lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

}  // namespace

const Key& key() {
    std::call_once(key_once, [] {
        // Jobs on detached threads may still be deciphering while the process
        // exits: OpenSSL's atexit clean-up must not pull state from under them.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        const std::string_view text = stored::KEY_TEXT;
        SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), key_slot.data());
    });
    return key_slot;
}

std::string reveal(StoredWord word) {
    const Key& k = key();
    std::string text(word.size(), '\0');
    for (std::size_t i = 0; i < word.size(); ++i) text[i] = static_cast<char>(word[i] ^ k[i % k.size()]);
    if (!is_valid_utf8(text)) {
        std::fputs("invalid decrypted UTF-8\n", stderr);
        std::abort();
    }
    return text;
}

std::string reveal_format(StoredWord word, std::initializer_list<std::string_view> values) {
    const std::string pattern = reveal(word);
    std::string text;
    // An upper bound, since each filled hole drops its two braces.
    std::size_t reserve = pattern.size();
    for (auto value : values) reserve += value.size();
    text.reserve(reserve);

    auto next_value = values.begin();
    std::size_t pos = 0;
    while (pos < pattern.size()) {
        const std::size_t hole = pattern.find("{}", pos);
        if (hole == std::string::npos || next_value == values.end()) break;
        text.append(pattern, pos, hole - pos);
        text.append(*next_value++);
        pos = hole + 2;
    }
    // Adds what follows the last filled hole, including holes left without a value: "a{}b{}" with
    // the single value "X" gives "aXb{}".
    text.append(pattern, pos);
    return text;
}

}  // namespace pelter
