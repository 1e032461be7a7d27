// SHA-256 of what a deploy stores, as 64 lowercase hex digits: the record of
// a deploy compares files by it, since the server reports only names and sizes.
#pragma once

#include "pelter/error.hpp"
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace pelter {

std::string sha256_hex(std::span<const std::uint8_t> bytes);

// The file is read in pieces, never held whole. Errors as open_local_file's,
// or "read: " + the system's error text.
std::expected<std::string, Error> sha256_hex_of_file(const std::filesystem::path& path);

}  // namespace pelter
