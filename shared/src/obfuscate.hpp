// Deciphering of the protocol words that the programs keep enciphered.
//
// Every request form and server command word is stored as a byte string of
// the same length as its text, each byte XOR-ed with the 32-byte key (the
// SHA-256 digest of an embedded key text), repeating every 32 bytes. The
// stored words themselves are generated at build time from
// shared/protocol/words.txt into "stored_words.hpp".
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace pelter {

using StoredWord = std::span<const unsigned char>;
using Key = std::array<unsigned char, 32>;

// The 32-byte key, computed once per process on first use (thread-safe).
const Key& key();

// The plain text of a stored word. Aborts with "invalid decrypted UTF-8" if
// the result is not UTF-8, which only inconsistent stored words can cause.
std::string reveal(StoredWord word);

// The text of a template word with each "{}" replaced, left to right, by the
// next value. Values are inserted as they are and never rescanned; surplus
// values are ignored and surplus placeholders stay as "{}".
std::string reveal_format(StoredWord word, std::initializer_list<std::string_view> values);

}  // namespace pelter
